// PalaverKit ended from outside (logout, shutdown, Ctrl+C in a terminal): it ends as its own
// Quit does, with exit code 0, its contacts saved, its peers told and its session closed.
// The instance under test is a process of its own on the loopback bridge of this test; its
// peer lives in the test.

#include "LoopbackFixture.h"

#include "base/QuitRequests.h"
#include "gui/form_MainWindow.h"

#include <QApplication>
#include <QProcess>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace {

const char* const ChildDirVariable = "PK_QUITSIGNALS_CHILD_DIR";
const char* const ChildContactVariable = "PK_QUITSIGNALS_CHILD_CONTACT";
const QString NewName = QStringLiteral("Pal the Great");

// The child: the main window and its core, as main() makes them, ending on the same requests.
// Once its contact is online it renames it the way the rename dialog does and says so.
int childMain(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QuitRequests requests;
    FakeUserInterface ui;
    const QString contact = qEnvironmentVariable(ChildContactVariable);
    form_MainWindow window(qEnvironmentVariable(ChildDirVariable), ui);
    QObject::connect(&requests, &QuitRequests::requested, &app, [] { QCoreApplication::exit(0); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        cUser* user = window.getCore() ? window.getCore()->getUserByI2PDestination(contact) : nullptr;
        if (!user || user->getConnectionStatus() != ONLINE)
            return;
        poll.stop();
        window.getCore()->renameuserByI2PDestination(contact, NewName);
        std::fputs("renamed\n", stdout);
        std::fflush(stdout);
    });
    poll.start(20);
    return app.exec();
}

// What the peer's contact for the instance under test went through.
struct PeerView
{
    // The instance said it goes offline while its stream was still open: it ended cleanly.
    // A process that is just gone only has its streams closed by the bridge.
    bool toldOfflineOnOpenStream = false;
    bool offline = false;
};

} // namespace

class tst_QuitSignals : public QObject
{
    Q_OBJECT

private slots:
    void realBinaryEndsCleanly_data();
    void realBinaryEndsCleanly();
    void renameSurvivesTheEnd_data();
    void renameSurvivesTheEnd();

private:
    // Starts `program` on the bridge of `net` as the session "kit" with `dir` as its
    // application directory, lets `pal` open a chat to it and waits until both see each
    // other. Callers check QTest::currentTestFailed() afterwards.
    void startAndMeet(LoopbackFixture& net, Instance& pal, QProcess& process, const QString& program,
                      const QStringList& arguments, const TestAppDir& dir, const QString& sam, PeerView& view);
    static void endWith(QProcess& process, int signalNumber);
};

void tst_QuitSignals::startAndMeet(LoopbackFixture& net, Instance& pal, QProcess& process, const QString& program,
                                   const QStringList& arguments, const TestAppDir& dir, const QString& sam,
                                   PeerView& view)
{
    dir.setValue(QStringLiteral("Network/SamPort"), net.bridge->port());
    dir.setValue(QStringLiteral("Network/Destination"), QStringLiteral("kit"));
    dir.setValue(QStringLiteral("Network/SamVersion"), sam);
    // The instance knows its peer already; the peer learns of it by its first chat.
    dir.writeFile(QStringLiteral("users.config"),
                  "Nick:\tPal\nI2PDest:\t" + pal.destination().toLatin1() + "\n");

    // Nothing of the user's own home: the child's settings and data go into its folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("home")));
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        env.insert(QString::fromLatin1(name), dir.file(QStringLiteral("home")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (program == QCoreApplication::applicationFilePath()) {
        env.insert(QString::fromLatin1(ChildDirVariable), dir.path());
        env.insert(QString::fromLatin1(ChildContactVariable), pal.destination());
    }
    process.setProcessEnvironment(env);
    process.setProgram(program);
    process.setArguments(arguments);
    process.start();
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));

    QTRY_VERIFY_WITH_TIMEOUT(net.bridge->liveSessions().contains(QStringLiteral("kit")), 20000);
    const QString kit = QString::fromLatin1(net.bridge->destinationOf(QStringLiteral("kit")));
    QVERIFY(pal.core->addNewUser(QStringLiteral("Kit"), kit));
    cUser* contact = pal.core->getUserByI2PDestination(kit);
    QVERIFY(contact);
    QObject::connect(contact, &cUser::OnlineStateChanged, &process, [contact, &view] {
        if (contact->getOnlineState() != USEROFFLINE || view.offline)
            return;
        view.offline = true;
        view.toldOfflineOnOpenStream = contact->getConnectionStatus() == ONLINE;
    });
    pal.core->getUserConnectThread()->update();
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(contact), 20000);
}

void tst_QuitSignals::endWith(QProcess& process, int signalNumber)
{
    QVERIFY(::kill(pid_t(process.processId()), signalNumber) == 0);
    // The bridge and the peer live in this process: the wait must let their events run.
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 30000);
}

void tst_QuitSignals::realBinaryEndsCleanly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("sam");
    QTest::newRow("SIGTERM, SAM 2.0") << int(SIGTERM) << QStringLiteral("2.0");
    QTest::newRow("SIGTERM, SAM 3.1") << int(SIGTERM) << QStringLiteral("3.1");
    QTest::newRow("SIGINT, SAM 2.0") << int(SIGINT) << QStringLiteral("2.0");
}

void tst_QuitSignals::realBinaryEndsCleanly()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, sam);
    LoopbackFixture net(SamLoopbackBridge::Behaviour::Router, sam);
    Instance& pal = net.startOnline(QStringLiteral("pal"));
    TestAppDir dir;
    QProcess kit;
    PeerView view;
    startAndMeet(net, pal, kit, QStringLiteral(PALAVERKIT_BINARY), {QStringLiteral("--dir"), dir.path()}, dir, sam,
                 view);
    if (QTest::currentTestFailed())
        return;

    endWith(kit, signalNumber);
    QCOMPARE(kit.exitStatus(), QProcess::NormalExit);
    QCOMPARE(kit.exitCode(), 0);
    const QByteArray errors = kit.readAllStandardError();
    QVERIFY2(errors.contains(signalNumber == SIGTERM ? "SIGTERM received, ending" : "SIGINT received, ending"),
             errors.constData());
    // The peers are told before the streams close, and the router has the session back.
    QTRY_VERIFY_WITH_TIMEOUT(view.offline, 10000);
    QVERIFY(view.toldOfflineOnOpenStream);
    QVERIFY(!net.bridge->liveSessions().contains(QStringLiteral("kit")));
    QCOMPARE(dir.readFile(QStringLiteral("users.config")),
             "Nick:\tPal\nI2PDest:\t" + pal.destination().toLatin1() + "\n");
}

void tst_QuitSignals::renameSurvivesTheEnd_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("clean"); // SIGKILL gives no chance to end cleanly
    QTest::newRow("SIGTERM") << int(SIGTERM) << true;
    QTest::newRow("SIGINT") << int(SIGINT) << true;
    QTest::newRow("SIGKILL") << int(SIGKILL) << false;
}

void tst_QuitSignals::renameSurvivesTheEnd()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, clean);
    LoopbackFixture net(SamLoopbackBridge::Behaviour::Router, QStringLiteral("2.0"));
    Instance& pal = net.startOnline(QStringLiteral("pal"));
    TestAppDir dir;
    QProcess kit;
    PeerView view;
    startAndMeet(net, pal, kit, QCoreApplication::applicationFilePath(), {}, dir, QStringLiteral("2.0"), view);
    if (QTest::currentTestFailed())
        return;
    QByteArray said;
    QTRY_VERIFY2_WITH_TIMEOUT((said += kit.readAllStandardOutput()).contains("renamed"),
                              kit.readAllStandardError().constData(), 20000);

    endWith(kit, signalNumber);
    QCOMPARE(kit.exitStatus(), clean ? QProcess::NormalExit : QProcess::CrashExit);
    if (clean)
        QCOMPARE(kit.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(view.offline, 10000);
    QCOMPARE(view.toldOfflineOnOpenStream, clean);
    QCOMPARE(dir.readFile(QStringLiteral("users.config")),
             "Nick:\t" + NewName.toUtf8() + "\nI2PDest:\t" + pal.destination().toLatin1() + "\n");
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsSet(ChildDirVariable))
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    tst_QuitSignals test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_quitsignals.moc"
