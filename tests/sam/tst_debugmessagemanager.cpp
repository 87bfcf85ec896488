/*
 * Sends text lines through a fake transport's debugMessages signal and checks which ones
 * cDebugMessageManager keeps, newest first, and how often it announces one. The limit comes from a
 * settings key in a directory handed to the constructor, so a test that needs a certain limit
 * writes it before building the manager. Each test and data row has its own directory and
 * transport, so nothing carries over.
 */
#include "FakeTransport.h"
#include "TestAppDir.h"
#include "sam/cDebugMessageManager.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

class tst_DebugMessageManager : public QObject
{
    Q_OBJECT

private slots:
    void keepsNewestLines_data();
    void keepsNewestLines();
    void lowerLimitTakesEffectAtNextConstruction();
    void clearThenOneLine();
    void limitComesFromTheApplicationDirectory();
    void connectionDeletedFirst();
};

namespace {
// Emits in list order, so the last entry becomes the newest line. Callers check right afterwards
// without running an event loop, so delivery has to happen during the emit.
void log(FakeTransport& transport, const QStringList& lines)
{
    for (const QString& line : lines)
        emit transport.debugMessages(line);
}
} // namespace

void tst_DebugMessageManager::keepsNewestLines_data()
{
    QTest::addColumn<QVariant>("limit"); // invalid: key not in the file
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<int>("announced");

    QStringList twentyFive;
    for (int i = 1; i <= 25; ++i)
        twentyFive << QStringLiteral("line %1\n").arg(i);
    QStringList newestTwenty;
    for (int i = 25; i >= 6; --i)
        newestTwenty << QStringLiteral("line %1\n").arg(i);

    // Four lines against a limit of 3: "one" drops out, yet all four are announced.
    QTest::newRow("limit 3") << QVariant(3) << QStringList{"one", "two", "three", "four"}
                             << QStringList{"four", "three", "two"} << 4;
    QTest::newRow("default 20") << QVariant() << twentyFive << newestTwenty << 25;
    QTest::newRow("limit 1") << QVariant(1) << QStringList{"a\n", "b\n"} << QStringList{"b\n"} << 2;
    // With nothing kept, nothing is announced either.
    QTest::newRow("limit 0 keeps nothing") << QVariant(0) << QStringList{"a", "b"} << QStringList{} << 0;
    QTest::newRow("negative keeps nothing") << QVariant(-4) << QStringList{"a", "b"} << QStringList{} << 0;
    QTest::newRow("not a number keeps nothing") << QVariant("many") << QStringList{"a"} << QStringList{} << 0;
}

void tst_DebugMessageManager::keepsNewestLines()
{
    QFETCH(QVariant, limit);
    QFETCH(QStringList, lines);
    TestAppDir appDir;
    if (limit.isValid())
        appDir.setValue("General/Debug_Max_Message_count", limit);
    FakeTransport transport;
    cDebugMessageManager manager(&transport, appDir.path());
    QSignalSpy announced(&manager, &cDebugMessageManager::newDebugMessage);

    log(transport, lines);

    QTEST(manager.getAllMessages(), "kept");
    QTEST(int(announced.count()), "announced");
    // The rows that keep nothing leave the spy empty, and last() needs an entry.
    if (!announced.isEmpty())
        QCOMPARE(announced.last().first().toString(), lines.last());
}

void tst_DebugMessageManager::lowerLimitTakesEffectAtNextConstruction()
{
    TestAppDir appDir;
    appDir.setValue("General/Debug_Max_Message_count", 5);
    FakeTransport transport;
    auto first = std::make_unique<cDebugMessageManager>(&transport, appDir.path());
    // Written while the first manager lives: it stays at 5 and keeps all four lines.
    appDir.setValue("General/Debug_Max_Message_count", 2);
    log(transport, {"1", "2", "3", "4"});
    QCOMPARE(first->getAllMessages(), QStringList({"4", "3", "2", "1"}));
    first.reset();

    cDebugMessageManager second(&transport, appDir.path());
    log(transport, {"5", "6", "7"});
    QCOMPARE(second.getAllMessages(), QStringList({"7", "6"}));
}

void tst_DebugMessageManager::clearThenOneLine()
{
    TestAppDir appDir;
    FakeTransport transport;
    cDebugMessageManager manager(&transport, appDir.path());
    QSignalSpy announced(&manager, &cDebugMessageManager::newDebugMessage);
    log(transport, {"a", "b", "c"});

    manager.clearAllMessages();
    QVERIFY(manager.getAllMessages().isEmpty());
    // Still 3, so clearing announces nothing.
    QCOMPARE(announced.count(), 3);

    log(transport, {"d"});
    QCOMPARE(manager.getAllMessages(), QStringList{"d"});
}

void tst_DebugMessageManager::limitComesFromTheApplicationDirectory()
{
    TestAppDir appDir;
    // Three lines tell the directories apart: a limit of 50 would keep them all, 2 drops "1".
    TestAppDir workingDir;
    appDir.setValue("General/Debug_Max_Message_count", 2);
    workingDir.setValue("General/Debug_Max_Message_count", 50);
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workingDir.path()));
    FakeTransport transport;
    cDebugMessageManager manager(&transport, appDir.path());
    // Restored before the checks, because a failing QCOMPARE returns at once and would leave the
    // process in the other directory.
    QDir::setCurrent(previous);

    log(transport, {"1", "2", "3"});
    QCOMPARE(manager.getAllMessages(), QStringList({"3", "2"}));
}

void tst_DebugMessageManager::connectionDeletedFirst()
{
    TestAppDir appDir;
    auto transport = std::make_unique<FakeTransport>();
    cDebugMessageManager manager(transport.get(), appDir.path());
    log(*transport, {"a"});
    // The manager outlives its transport here, so both getAllMessages() and its destructor run
    // without one.
    transport.reset();
    QCOMPARE(manager.getAllMessages(), QStringList{"a"});
}

QTEST_GUILESS_MAIN(tst_DebugMessageManager)
#include "tst_debugmessagemanager.moc"
