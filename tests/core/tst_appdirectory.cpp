/*
 * Checks how AppDirectory picks, fills and protects the folder a copy of the program keeps its
 * data in. Each test builds a small tree in a temporary directory with layout(), passes its bin
 * path to AppDirectory and looks at the path, files or permissions that result. The tests of
 * resolve() point XDG_DATA_HOME into that tree, so the per-user folder is created there and not in
 * the account running the tests. The application name set before the first test is part of that
 * folder's path.
 */
#include "TestAppDir.h"

#include "base/AppDirectory.h"

#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Keeps the nine permission bits and drops the file type. A path that cannot be read gives 0,
// which matches neither 0700 nor 0755, so a missing folder fails the comparison.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
} // namespace

// Folder layouts a copy of PalaverKit can be started from, built in a temporary directory.
class tst_AppDirectory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installedDataDirIsBesideBin();
    void choose_data();
    void choose();
    void prepareSeedsWhatIsMissing();
    void prepareRefusesWhatCannotBeADirectory();
    void resolveCreatesThePerUserFolder_data();
    void resolveCreatesThePerUserFolder();
    void perUserFolderIsTheOwnersAlone_data();
    void perUserFolderIsTheOwnersAlone();

private:
    // <root>/bin, and with installed also <root>/share/palaverkit holding about.html and qss/.
    static QString layout(const TestAppDir& root, bool installed);
};

// QStandardPaths ends AppDataLocation with the application name. Without this call it would be the
// name of the test program, and data/PalaverKit would not be the expected path.
void tst_AppDirectory::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("PalaverKit"));
}

// Returns the bin path, which stays empty in both layouts; resolveCreatesThePerUserFolder() relies
// on that to notice stray files.
QString tst_AppDirectory::layout(const TestAppDir& root, bool installed)
{
    QDir(root.path()).mkpath("bin");
    if (installed) {
        QDir(root.path()).mkpath("share/palaverkit/qss");
        root.writeFile("share/palaverkit/about.html", "<p>about</p>");
        root.writeFile("share/palaverkit/qss/Dark.qss", "QWidget{}");
        root.writeFile("share/palaverkit/qss/Light.qss", "QLabel{}");
    }
    return root.file("bin");
}

void tst_AppDirectory::installedDataDirIsBesideBin()
{
    QCOMPARE(AppDirectory::installedDataDir("/opt/pk/bin"), QStringLiteral("/opt/pk/share/palaverkit"));
}

// Only a copy that is not installed and has a writable bin keeps its own folder. The second row
// shows that a writable bin is not enough: the installed data beside it still sends the choice to
// the per-user folder.
void tst_AppDirectory::choose_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("perUser");

    QTest::newRow("portable copy") << false << true << false;
    QTest::newRow("installed, bin writable (root, ~/.local)") << true << true << true;
    QTest::newRow("unwritable folder") << false << false << true;
    QTest::newRow("installed, bin unwritable") << true << false << true;
}

void tst_AppDirectory::choose()
{
    QFETCH(bool, installed);
    QFETCH(bool, writable);
    QFETCH(bool, perUser);
    // Permission bits do not stop root, so taking away the write bit would leave bin writable and
    // the row would expect the wrong folder.
    if (!writable && geteuid() == 0)
        QSKIP("root may write anywhere; the installation test covers this as an ordinary user");

    TestAppDir root;
    const QString bin = layout(root, installed);
    if (!writable)
        QVERIFY(QFile::setPermissions(bin, QFile::ReadOwner | QFile::ExeOwner));
    const QString chosen = AppDirectory::choose(bin, root.file("peruser"));
    // Restored before the comparison, because a failing QCOMPARE returns from the function at
    // once.
    QFile::setPermissions(bin, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(chosen, perUser ? root.file("peruser") : bin);
}

void tst_AppDirectory::prepareSeedsWhatIsMissing()
{
    TestAppDir root;
    layout(root, true);
    const QString seed = root.file("share/palaverkit");
    // None of the parents exist yet, so prepare() has to create the whole chain of folders.
    const QString dir = root.file("home/.local/share/PalaverKit");

    QString error;
    QVERIFY(AppDirectory::prepare(dir, seed, &error));
    QCOMPARE(root.readFile("home/.local/share/PalaverKit/about.html"), QByteArray("<p>about</p>"));
    QCOMPARE(root.readFile("home/.local/share/PalaverKit/qss/Dark.qss"), QByteArray("QWidget{}"));
    QCOMPARE(root.readFile("home/.local/share/PalaverKit/qss/Light.qss"), QByteArray("QLabel{}"));

    // The user's own files stay; what went missing comes back.
    root.writeFile("home/.local/share/PalaverKit/qss/Dark.qss", "mine");
    // The seed has no application.ini, so this covers a file prepare() knows nothing of, while
    // Dark.qss covers one that differs from its seed.
    root.writeFile("home/.local/share/PalaverKit/application.ini", "[Network]\nDestination=me\n");
    QVERIFY(QFile::remove(dir + "/about.html"));
    QVERIFY(AppDirectory::prepare(dir, seed, &error));
    QCOMPARE(root.readFile("home/.local/share/PalaverKit/qss/Dark.qss"), QByteArray("mine"));
    QCOMPARE(root.readFile("home/.local/share/PalaverKit/application.ini"), QByteArray("[Network]\nDestination=me\n"));
    QCOMPARE(root.readFile("home/.local/share/PalaverKit/about.html"), QByteArray("<p>about</p>"));

    // No seed at all (files removed from the installation): the folder alone still works.
    QVERIFY(AppDirectory::prepare(root.file("other"), root.file("nowhere"), &error));
    QVERIFY(QFileInfo(root.file("other")).isDir());
}

// A regular file stands where a parent folder would be needed. Creating a folder below it fails
// for root as well, so no skip is needed here. The error has to name the folder that was asked
// for.
void tst_AppDirectory::prepareRefusesWhatCannotBeADirectory()
{
    TestAppDir root;
    root.writeFile("file", "x");
    QString error;
    QVERIFY(!AppDirectory::prepare(root.file("file/PalaverKit"), root.path(), &error));
    QVERIFY2(error.contains(root.file("file/PalaverKit")), qPrintable(error));
}

void tst_AppDirectory::resolveCreatesThePerUserFolder_data()
{
    QTest::addColumn<bool>("installed");
    QTest::newRow("portable copy uses its own folder") << false;
    QTest::newRow("installed copy uses the per-user folder") << true;
}

void tst_AppDirectory::resolveCreatesThePerUserFolder()
{
    QFETCH(bool, installed);
    TestAppDir root;
    const QString bin = layout(root, installed);
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.file("data")));
    const QString perUser = root.file("data/PalaverKit");
    // Confirms that the redirection works before resolve() gets a chance to create anything.
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), perUser);

    QString error;
    const QString chosen = AppDirectory::resolve(bin, &error);
    // Unset before the checks on the result, since one that fails leaves the function and the next
    // row would inherit the variable.
    qunsetenv("XDG_DATA_HOME");
    QVERIFY2(!chosen.isEmpty(), qPrintable(error));
    QCOMPARE(chosen, installed ? perUser : bin);
    QCOMPARE(QFileInfo::exists(perUser + "/about.html"), installed);
    QCOMPARE(QFileInfo::exists(perUser + "/qss/Dark.qss"), installed);
    QCOMPARE(QDir(bin).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList()); // nothing beside bin
}

void tst_AppDirectory::perUserFolderIsTheOwnersAlone_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("existing"); // made by an earlier version, open to all
    QTest::newRow("new per-user folder") << true << false;
    QTest::newRow("per-user folder open to all") << true << true;
    QTest::newRow("portable copy's folder is left as it is") << false << true;
}

// The contact list and the settings live there: under the usual umask the folder would be
// open to every local user.
void tst_AppDirectory::perUserFolderIsTheOwnersAlone()
{
    QFETCH(bool, installed);
    QFETCH(bool, existing);
    // With this mask a new folder gets 0777 & ~022 = 0755, so a result of 0700 can only come from
    // resolve() restricting it.
    const mode_t oldMask = ::umask(022);
    // The mask belongs to the whole process; the guard puts it back even when a check returns
    // early.
    const auto restore = qScopeGuard([&] { ::umask(oldMask); });
    TestAppDir root;
    const QString bin = layout(root, installed);
    QVERIFY(QFile::setPermissions(bin, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                           QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    const QString perUser = root.file("data/PalaverKit");
    if (existing)
        QVERIFY(QDir().mkpath(perUser));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.file("data")));
    QString error;
    const QString chosen = AppDirectory::resolve(bin, &error);
    qunsetenv("XDG_DATA_HOME");
    QVERIFY2(!chosen.isEmpty(), qPrintable(error));
    // In the portable row the chosen folder is bin, set to 0755 above, and it has to keep that
    // mode even though a per-user folder exists.
    QCOMPARE(modeOf(chosen), installed ? mode_t(0700) : mode_t(0755));
}

QTEST_GUILESS_MAIN(tst_AppDirectory)
#include "tst_appdirectory.moc"
