// Installs the build into a temporary prefix with cmake --install and checks what a desktop
// gets: the files, a valid desktop entry and AppStream description, and a program that, unable
// to write beside itself, makes its per-user folder.

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// Names the desktop entry and the metainfo file under share/, and the desktop-id the metainfo must
// launch, so an id change has to reach these installed files together.
const QString AppId = QStringLiteral("io.github.palaverkit.PalaverKit");

struct Run
{
    // Stays -1 unless the process exits normally, so a timeout or a crash cannot pass for exit
    // code 0.
    int exitCode = -1;
    QString output;
};

// Blocks until the program ends or timeoutMs has passed. Error output is merged into output, so a
// failed check can print one text with the program's own complaint in it.
Run run(const QString& program, const QStringList& arguments, int timeoutMs = 60000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(timeoutMs)) {
        // The second wait reaps the killed child; without it the QProcess would be destroyed while
        // its process still runs.
        process.kill();
        process.waitForFinished();
        result.output = QStringLiteral("timed out");
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromLocal8Bit(process.readAll());
    return result;
}

} // namespace

// initTestCase fills the temporary prefix once, and the other slots read that tree through
// installed(). Qt Test runs slots in the order declared and runs none of them if initTestCase
// fails. The start test comes last; it may take write permission from bin/ for a while.
class tst_Install : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installedFiles_data();
    void installedFiles();
    void desktopEntryIsValid();
    void metainfoIsValid();
    void desktopEntryNamesWhatIsInstalled();
    void startsWithItsPerUserFolderWhenBinIsUnwritable();

private:
    // Gives a usable path only after initTestCase has set prefix.
    QString installed(const QString& relative) const { return prefix + QLatin1Char('/') + relative; }

    // Deletes the whole tree when the test object goes. The prefix is its usr/ folder, and the
    // start test puts its home/ beside it.
    QTemporaryDir root;
    QString prefix;
};

void tst_Install::initTestCase()
{
    QVERIFY(root.isValid());
    // Traversable for the ordinary user the start test runs as.
    QVERIFY(QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                   QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                                   QFile::ExeGroup));
    prefix = root.filePath("usr");
    // The explicit prefix overrides the one the build was configured with, so the install stays
    // inside the temporary folder.
    const Run install = run(QStringLiteral(PK_CMAKE_COMMAND),
                            {"--install", QStringLiteral(PK_BUILD_DIR), "--prefix", prefix});
    QVERIFY2(install.exitCode == 0, qPrintable(install.output));
}

void tst_Install::installedFiles_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("executable");

    QTest::newRow("palaverkit") << "bin/palaverkit" << true;
    QTest::newRow("samloopback") << "bin/samloopback" << true;
    QTest::newRow("about.html") << "share/palaverkit/about.html" << false;
    QTest::newRow("Dark.qss") << "share/palaverkit/qss/Dark.qss" << false;
    QTest::newRow("Light.qss") << "share/palaverkit/qss/Light.qss" << false;
    QTest::newRow("desktop entry") << "share/applications/" + AppId + ".desktop" << false;
    QTest::newRow("metainfo") << "share/metainfo/" + AppId + ".metainfo.xml" << false;
    // Size 16 gives share/icons/hicolor/16x16/apps/palaverkit.png.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        QTest::addRow("icon %d", size) << QStringLiteral("share/icons/hicolor/%1x%1/apps/palaverkit.png").arg(size)
                                       << false;
}

void tst_Install::installedFiles()
{
    QFETCH(QString, path);
    QFETCH(bool, executable);
    const QFileInfo file(installed(path));
    QVERIFY2(file.isFile(), qPrintable(path));
    QCOMPARE(file.isExecutable(), executable);
    if (path.endsWith(".png")) {
        // Section 3 of share/icons/hicolor/48x48/apps/palaverkit.png is 48x48, and the part before
        // the x is 48. An image that does not load has size 0x0 and fails the comparison.
        const QString size = path.section('/', 3, 3).section('x', 0, 0);
        QCOMPARE(QImage(file.filePath()).size(), QSize(size.toInt(), size.toInt()));
    }
}

void tst_Install::desktopEntryIsValid()
{
    const QString tool = QStandardPaths::findExecutable("desktop-file-validate");
    if (tool.isEmpty())
        QSKIP("desktop-file-validate is not installed (scripts/install-deps.sh installs it)");
    const Run check = run(tool, {installed("share/applications/" + AppId + ".desktop")});
    // The validator can print warnings and still exit with 0, so its output must be empty too.
    QVERIFY2(check.exitCode == 0 && check.output.trimmed().isEmpty(), qPrintable(check.output));
}

void tst_Install::metainfoIsValid()
{
    const QString tool = QStandardPaths::findExecutable("appstreamcli");
    if (tool.isEmpty())
        QSKIP("appstreamcli is not installed (scripts/install-deps.sh installs it)");
    // Without --no-net the result would depend on the network, as the tool would try to reach the
    // URLs in the file.
    const Run check = run(tool, {"validate", "--no-net", installed("share/metainfo/" + AppId + ".metainfo.xml")});
    QVERIFY2(check.exitCode == 0, qPrintable(check.output));
}

void tst_Install::desktopEntryNamesWhatIsInstalled()
{
    const QSettings entry(installed("share/applications/" + AppId + ".desktop"), QSettings::IniFormat);
    // The comparison is exact: an Exec with arguments or a path would fail. The Icon is the bare
    // name under which installedFiles finds the PNGs in the hicolor theme.
    QCOMPARE(entry.value("Desktop Entry/Exec").toString(), QStringLiteral("palaverkit"));
    QCOMPARE(entry.value("Desktop Entry/Icon").toString(), QStringLiteral("palaverkit"));
    QFile metainfo(installed("share/metainfo/" + AppId + ".metainfo.xml"));
    QVERIFY(metainfo.open(QIODevice::ReadOnly));
    // The closing < pins the end of the id, so a longer id that merely begins the same way does
    // not match.
    QVERIFY(metainfo.readAll().contains("<launchable type=\"desktop-id\">" + AppId.toLatin1() + ".desktop<"));
}

// Starts the installed program with a fresh home, waits for its per-user files, checks that it
// keeps running, stops it, and then compares bin/ with the listing taken before the start.
void tst_Install::startsWithItsPerUserFolderWhenBinIsUnwritable()
{
    const bool asRoot = geteuid() == 0;
    const QString home = root.filePath("home");
    QVERIFY(QDir().mkpath(home));
    // The ordinary user must be able to make its folder here.
    QVERIFY(QFile::setPermissions(home, QFileDevice::Permissions(0x7777)));
    const QString bin = installed("bin");
    // Mode 0500 still lets the program be found and run, but nothing can be created in bin/.
    if (!asRoot)
        QVERIFY(QFile::setPermissions(bin, QFile::ReadOwner | QFile::ExeOwner));
    const QStringList before = QDir(bin).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    // root passes every permission check, so the program runs as nobody, for whom bin/ is not
    // writable. timeout ends it even if a signal does not reach it through runuser.
    QStringList command{"timeout", "-s", "KILL", "60",
                        "env",     "QT_QPA_PLATFORM=offscreen",
                        "HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share",
                        installed("bin/palaverkit")};
    // As root the call becomes runuser -u nobody -- timeout ...; otherwise takeFirst moves
    // "timeout" out of the list to be the program and leaves the rest as its arguments.
    if (asRoot)
        command = QStringList{"-u", "nobody", "--"} + command;
    const QString program = asRoot ? QStringLiteral("runuser") : command.takeFirst();
    QProcess app;
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(program, command);
    QVERIFY(app.waitForStarted());

    const QString perUser = home + "/.local/share/PalaverKit";
    // Light.qss stands for the finished folder here; its presence ends the wait early, and 20
    // seconds without it counts as a failure.
    const bool made = QTest::qWaitFor([&] { return QFileInfo::exists(perUser + "/qss/Light.qss"); }, 20000);
    // A program that makes its folder and then exits within the next second fails here.
    const bool running = app.state() == QProcess::Running && !app.waitForFinished(1000);
    app.terminate();
    if (!app.waitForFinished(10000)) {
        app.kill();
        app.waitForFinished();
    }
    // Comes before the checks, because a failing QVERIFY returns at once and QTemporaryDir could
    // not delete the contents of an unwritable bin/.
    if (!asRoot)
        QFile::setPermissions(bin, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString output = QString::fromLocal8Bit(app.readAll());

    QVERIFY2(made, qPrintable(output));
    QVERIFY2(running, qPrintable(output));
    QVERIFY(QFileInfo(perUser + "/about.html").isFile());
    QVERIFY(QFileInfo(perUser + "/qss/Dark.qss").isFile());
    QCOMPARE(QDir(bin).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

// Needs no display: QImage reads the icons without a GUI application, and the program under test
// gets the offscreen platform.
QTEST_GUILESS_MAIN(tst_Install)
#include "tst_install.moc"
