// kill -9 at any moment: a writer process is killed at random points (while it creates or
// opens the file, and in the middle of its writes), then the file is checked. It must be sound,
// open with the passphrase, hold every message the writer reported stored (and at most the one
// being written besides), and every row must open.

#include "HistoryFixture.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using OpenResult = cHistoryStore::OpenResult;

namespace {

const char* const Contacts[] = {"alice", "bob", "carol"};

struct Reported
{
    qint64 id;
    qint64 number;
};

int rawCount(const QString& path, const char* table)
{
    int count = -1;
    withRawDatabase(path, [&](QSqlDatabase& db) {
        count = rawQuery(db, QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(table))).value(0).toInt();
    });
    return count;
}

} // namespace

class tst_HistoryCrash : public QObject
{
    Q_OBJECT

private slots:
    void killedAtRandomPoints();
};

void tst_HistoryCrash::killedAtRandomPoints()
{
    QTemporaryDir dir;
    const QString path = historyPath(dir.path());
    QRandomGenerator random(QRandomGenerator::global()->generate());
    const quint32 seed = random.generate();
    random.seed(seed);
    qInfo("seed %u", seed);

    QList<Reported> reported;
    qint64 next = 0;
    int rows = 0, earlyDeaths = 0, unreportedCommits = 0;
    constexpr int Rounds = 40;
    for (int round = 0; round < Rounds; ++round) {
        QProcess writer;
        writer.setProcessChannelMode(QProcess::SeparateChannels);
        writer.start(QStringLiteral(HISTORYWRITER_BINARY), {dir.path(), "pass", QString::number(next)});
        QVERIFY2(writer.waitForStarted(10000), qPrintable(writer.errorString()));
        // Every fourth round dies early, while the file is made, recovered or unlocked; the
        // others after a random number of stored messages, in the middle of the next one.
        QByteArray output;
        if (round % 4 == 0) {
            QTest::qWait(int(random.bounded(30)));
        } else {
            const int lines = 1 + int(random.bounded(150));
            while (output.count('\n') < lines + 1 && writer.state() == QProcess::Running) {
                writer.waitForReadyRead(100);
                output += writer.readAllStandardOutput();
            }
        }
        writer.kill(); // SIGKILL
        QVERIFY(writer.waitForFinished(30000));
        QVERIFY2(writer.exitStatus() == QProcess::CrashExit,
                 qPrintable("the writer ended by itself: " + writer.readAllStandardError()));
        output += writer.readAllStandardOutput();

        int reportedNow = 0;
        for (const QByteArray& line : output.split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() != 2)
                continue;
            reported.append({fields[0].toLongLong(), fields[1].toLongLong()});
            ++reportedNow;
        }
        if (!reported.isEmpty())
            next = reported.last().number + 1;
        if (!output.startsWith("ready"))
            ++earlyDeaths;
        if (!QFile::exists(path))
            continue; // killed before the file was there

        QCOMPARE(integrity(path), QStringLiteral("ok"));
        cHistoryStore store(testCost());
        const OpenResult opened = store.open(dir.path(), "pass");
        QVERIFY2(opened == OpenResult::Opened || (opened == OpenResult::Created && reported.isEmpty()),
                 qPrintable(store.errorString()));
        QVERIFY2(store.keptAsidePath().isEmpty(), qPrintable(store.errorString()));

        QHash<QPair<QString, qint64>, QString> texts;
        for (const char* contact : Contacts) {
            for (const auto& m : store.lastMessages(contact, 1000000))
                texts.insert({m.contact, m.id}, m.text);
            store.queued(contact);
        }
        QVERIFY2(store.errorString().isEmpty(), qPrintable(store.errorString()));
        store.close();
        // Every row opens (none was skipped as damaged) ...
        const int nowRows = rawCount(path, "messages");
        QCOMPARE(texts.size(), nowRows);
        // ... every reported message is there, and at most the one being written besides.
        for (const Reported& r : reported) {
            const QString contact = QLatin1String(Contacts[r.number % 3]);
            QVERIFY2(texts.value({contact, r.id}).startsWith(QStringLiteral("message %1 ").arg(r.number)),
                     qPrintable(QStringLiteral("message %1 (row %2) is missing").arg(r.number).arg(r.id)));
        }
        QVERIFY2(nowRows - rows >= reportedNow && nowRows - rows <= reportedNow + 1,
                 qPrintable(QStringLiteral("round %1: %2 rows new, %3 reported").arg(round).arg(nowRows - rows).arg(reportedNow)));
        if (nowRows - rows == reportedNow + 1) {
            ++next; // the unreported one was committed: its number is taken
            ++unreportedCommits;
        }
        rows = nowRows;
    }
    qInfo("%d rounds: %d messages reported, %d killed before the file was open, %d killed between a commit and "
          "its report",
          Rounds, int(reported.size()), earlyDeaths, unreportedCommits);
    QVERIFY2(reported.size() > Rounds, "the writer was always killed before it wrote");
}

QTEST_GUILESS_MAIN(tst_HistoryCrash)
#include "tst_historycrash.moc"
