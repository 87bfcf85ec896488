/*
 * Starts the built program as a child process and judges it from outside, by its exit code, its
 * output streams and whether it keeps running. A data table covers command lines that must make it
 * stop by itself, while a separate test expects it to stay up. Both go through start(), which
 * returns without waiting, so the caller has to wait before it reads any result.
 */
#include "TestAppDir.h"

#include <QProcess>
#include <QTcpServer>
#include <QtTest>

// Runs the real program, as a user would start it.
class tst_StartOptions : public QObject
{
    Q_OBJECT

private slots:
    void optionsThatEndAtOnce_data();
    void optionsThatEndAtOnce();
    void validDirectoryStartsTheApplication();

private:
    // The returned process has no parent, so the caller owns it and must delete it.
    static QProcess* start(const QStringList& arguments, const QString& workingDirectory);
};

QProcess* tst_StartOptions::start(const QStringList& arguments, const QString& workingDirectory)
{
    auto* process = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Lets the child create its window on a machine without a display; the rest of the environment
    // is inherited.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(workingDirectory);
    process->start(QStringLiteral(PALAVERKIT_BINARY), arguments);
    return process;
}

void tst_StartOptions::optionsThatEndAtOnce_data()
{
    QTest::addColumn<QStringList>("arguments"); // "<tmp>" stands for a fresh temporary directory
    QTest::addColumn<int>("exitCode");
    // An empty expectation matches any output, because contains("") is true; such a row does not
    // require the stream to be silent.
    QTest::addColumn<QString>("stdoutHas");
    QTest::addColumn<QString>("stderrHas");

    QTest::newRow("missing directory") << QStringList{"--dir", "<tmp>/nowhere"} << 2 << ""
                                       << "does not exist or is not a directory";
    QTest::newRow("a file, not a directory") << QStringList{"--dir", "<tmp>/application.ini"} << 2 << ""
                                             << "does not exist or is not a directory";
    QTest::newRow("empty name") << QStringList{"--dir", ""} << 2 << "" << "does not exist or is not a directory";
    // Command lines that cannot be parsed end with 1, whereas a parsed --dir with an unusable
    // value ends with 2.
    QTest::newRow("no value") << QStringList{"--dir"} << 1 << "" << "Missing value after '--dir'";
    QTest::newRow("version") << QStringList{"--version"} << 0 << "PalaverKit 0.2.9 Beta" << "";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "--dir <DIR>" << "";
    QTest::newRow("help names the demo option") << QStringList{"--help"} << 0 << "--demo <NAME>" << "";
    QTest::newRow("demo without a name") << QStringList{"--demo"} << 1 << "" << "Missing value after '--demo'";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 1 << "" << "Unknown option 'bogus'";
}

void tst_StartOptions::optionsThatEndAtOnce()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, stdoutHas);
    QFETCH(QString, stderrHas);

    TestAppDir dir;
    dir.writeFile("application.ini", "");
    // The path is known only now, so "<tmp>/nowhere" is completed here, in the fetched copy of the
    // row.
    for (QString& a : arguments)
        a.replace("<tmp>", dir.path());

    std::unique_ptr<QProcess> process(start(arguments, dir.path()));
    QVERIFY2(process->waitForFinished(20000), "the program must end by itself");
    const QString out = QString::fromLocal8Bit(process->readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(process->readAllStandardError());
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), exitCode);
    QVERIFY2(out.contains(stdoutHas), qPrintable(out));
    QVERIFY2(err.contains(stderrHas), qPrintable(err));
    QVERIFY(!QFileInfo::exists(dir.file("nowhere"))); // a missing directory is not created
}

void tst_StartOptions::validDirectoryStartsTheApplication()
{
    TestAppDir dir;
    quint16 port = 1;
    {
        // Port 0 makes the system pick a free port; leaving the block closes the server, and only
        // the number outlives it.
        QTcpServer server; // a loopback port nobody listens on
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        port = server.serverPort();
    }
    dir.setValue("Network/SamHost", "127.0.0.1");
    dir.setValue("Network/SamPort", port);

    // Destroyed before dir, and QProcess kills a running child in its destructor, so an early
    // return from a failed check leaves no program behind.
    std::unique_ptr<QProcess> process(start({"--dir", dir.path()}, dir.path()));
    QVERIFY(process->waitForStarted());
    // Running with its window up, not ended by an error.
    QVERIFY2(!process->waitForFinished(1500), process->readAllStandardError().constData());
    process->kill();
    process->waitForFinished();
}

// No GUI application is needed here, since the windows belong to the child.
QTEST_GUILESS_MAIN(tst_StartOptions)
#include "tst_startoptions.moc"
