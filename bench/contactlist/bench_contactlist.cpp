// Start-up cost of a long contact list: a core created over a users.config of 1000 and 10 000
// contacts, timed from the constructor to its return (the load is most of it). Two files: one
// exactly as the core writes it, which is read and left alone, and one with CR LF line ends,
// which the core reads and then writes back once in its own form. Goal: 10 000 contacts in
// under 200 ms.
//
//   bench_contactlist [QtTest options, e.g. -iterations 3]

#include "Destinations.h"
#include "FakeTransport.h"
#include "FakeUserInterface.h"

#include "core/cCore.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

constexpr double GoalMs = 200.0;
constexpr int GoalContacts = 10000;

QByteArray contactFile(int contacts, const QByteArray& lineEnd)
{
    QByteArray file;
    file.reserve(qsizetype(contacts) * 540);
    for (int i = 0; i < contacts; ++i) {
        file += "Nick:\tcontact " + QByteArray::number(i) + lineEnd;
        file += "I2PDest:\t" + testDestination(i).toLatin1() + lineEnd;
    }
    return file;
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

} // namespace

class bench_ContactList : public QObject
{
    Q_OBJECT

private slots:
    void startCore_data();
    void startCore();
    void cleanupTestCase();

private:
    // Best start of each row over every run: QBENCHMARK calls a row more than once while it
    // calibrates.
    QMap<QByteArray, qint64> bestNs;
    QList<QByteArray> rows;
};

void bench_ContactList::startCore_data()
{
    QTest::addColumn<int>("contacts");
    QTest::addColumn<QByteArray>("lineEnd");
    for (int contacts : {1000, GoalContacts}) {
        QTest::addRow("%d contacts, as saved", contacts) << contacts << QByteArray("\n");
        QTest::addRow("%d contacts, CR LF (saved once)", contacts) << contacts << QByteArray("\r\n");
    }
}

void bench_ContactList::startCore()
{
    QFETCH(int, contacts);
    QFETCH(QByteArray, lineEnd);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("users.config"));
    const QByteArray original = contactFile(contacts, lineEnd);
    FakeUserInterface ui;

    const QByteArray row = QTest::currentDataTag();
    if (!bestNs.contains(row)) {
        bestNs.insert(row, std::numeric_limits<qint64>::max());
        rows.append(row);
    }
    QBENCHMARK {
        QVERIFY(writeFile(path, original)); // the CR LF case must find CR LF every time
        QElapsedTimer clock;
        clock.start();
        cCore core(dir.path(), ui, new FakeTransport);
        bestNs[row] = std::min(bestNs[row], clock.nsecsElapsed());
        QCOMPARE(core.getUserList().size(), contacts);
    }
}

void bench_ContactList::cleanupTestCase()
{
    std::printf("\nstarting a core over users.config (best of every run)\n");
    for (const QByteArray& row : std::as_const(rows)) {
        const double ms = bestNs.value(row) / 1e6;
        if (row.startsWith(QByteArray::number(GoalContacts) + ' '))
            std::printf("%-40s %10.2f ms   goal < %.0f ms: %s\n", row.constData(), ms, GoalMs,
                        ms < GoalMs ? "met" : "MISSED");
        else
            std::printf("%-40s %10.2f ms\n", row.constData(), ms);
    }
    std::fflush(stdout);
}

QTEST_GUILESS_MAIN(bench_ContactList)
#include "bench_contactlist.moc"
