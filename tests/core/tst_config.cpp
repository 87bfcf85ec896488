/*
 * Checks what AppConfig returns for missing, stored and malformed settings, and that a saved
 * settings file ends up private. Every test works on an ini file in its own temporary directory.
 * Values are stored through TestAppDir or QSettings and read back through AppConfig, so both sides
 * have to agree on the file's path and on the spelling of the keys.
 */
#include "TestAppDir.h"

#include "base/AppConfig.h"

#include <QSettings>
#include <QTest>

#include <sys/stat.h>

class tst_Config : public QObject
{
    Q_OBJECT

private slots:
    void defaultsWithoutFile_data();
    void defaultsWithoutFile();
    void savedValueWins();
    void readingCreatesNothing();
    void nonNumericIntegerReadsZero();
    void writtenSettingsAreTheOwnersAlone_data();
    void writtenSettingsAreTheOwnersAlone();
};

namespace {
// The value is text whatever the setting's type, because the comparison goes through readText().
struct Expected
{
    AppConfig::Key key;
    const char* value;
};

// The one table of defaults, restated from the user's point of view.
const Expected Defaults[] = {
    {AppConfig::General::DebugMaxMessageCount, "20"},     {AppConfig::General::ReconnectPeriod, "30000"},
    {AppConfig::General::CurrentStyle, ""},               {AppConfig::General::CurrentStyleSheet, "Default"},
    {AppConfig::Network::SamHost, "127.0.0.1"},           {AppConfig::Network::SamPort, "7656"},
    {AppConfig::Network::Destination, "test"},            {AppConfig::Network::TunnelName, "PalaverKit"},
    {AppConfig::Network::InboundLength, "1"},             {AppConfig::Network::InboundQuantity, "1"},
    {AppConfig::Network::InboundBackupQuantity, "1"},     {AppConfig::Network::OutboundLength, "1"},
    {AppConfig::Network::OutboundQuantity, "1"},          {AppConfig::Network::OutboundBackupQuantity, "1"},
    {AppConfig::Network::SessionOptionString, ""},        {AppConfig::Network::FileSendRateLimit, "128"},
    {AppConfig::Security::BlockAllUnknownUsers, "false"}, {AppConfig::Security::FirstLineTimeout, "45000"},
};
} // namespace

// Makes one row for each table entry, named after the key's path, so a key added to the table is
// tested without further code.
void tst_Config::defaultsWithoutFile_data()
{
    QTest::addColumn<int>("index");
    for (int i = 0; i < int(std::size(Defaults)); ++i)
        QTest::newRow(Defaults[i].key.path) << i;
}

void tst_Config::defaultsWithoutFile()
{
    QFETCH(int, index);
    TestAppDir dir;
    QCOMPARE(AppConfig::readText(dir.path(), Defaults[index].key), QString::fromLatin1(Defaults[index].value));
}

// The port is stored as a number and read as text. The option string holds spaces and equals signs
// and must come back whole. SamHost is absent from this same file, so its default applies key by
// key and not only when the file is missing.
void tst_Config::savedValueWins()
{
    TestAppDir dir;
    dir.setValue(QStringLiteral("Network/SamPort"), 7777);
    dir.setValue(QStringLiteral("Network/SessionOptionString"), QStringLiteral("inbound.nickname=x inbound.length=2"));
    QCOMPARE(AppConfig::readText(dir.path(), AppConfig::Network::SamPort), QStringLiteral("7777"));
    QCOMPARE(AppConfig::readText(dir.path(), AppConfig::Network::SessionOptionString),
             QStringLiteral("inbound.nickname=x inbound.length=2"));
    QCOMPARE(AppConfig::readText(dir.path(), AppConfig::Network::SamHost), QStringLiteral("127.0.0.1"));
}

void tst_Config::readingCreatesNothing()
{
    TestAppDir dir;
    AppConfig::readText(dir.path(), AppConfig::Network::SamHost);
    AppConfig::readInt(dir.path(), AppConfig::General::ReconnectPeriod);
    QVERIFY(!QFile::exists(AppConfig::iniPath(dir.path())));
}

// Text that is no number gives 0, not the default of 20: the default stands in for a missing value
// only.
void tst_Config::nonNumericIntegerReadsZero()
{
    TestAppDir dir;
    dir.setValue(QStringLiteral("General/Debug_Max_Message_count"), QStringLiteral("many"));
    QCOMPARE(AppConfig::readInt(dir.path(), AppConfig::General::DebugMaxMessageCount), 0);
}

void tst_Config::writtenSettingsAreTheOwnersAlone_data()
{
    QTest::addColumn<bool>("existing"); // written by an earlier version, readable by all
    QTest::newRow("new file") << false;
    QTest::newRow("file readable by all") << true;
}

// What the settings dialog does when it saves: the file ends up readable by its owner alone,
// with every value written, and stays so when it is written again.
void tst_Config::writtenSettingsAreTheOwnersAlone()
{
    QFETCH(bool, existing);
    // With this mask a new file would come out as 0644, so the owner-only result has to come from
    // makePrivate().
    const mode_t oldMask = ::umask(022);
    const auto restore = qScopeGuard([&] { ::umask(oldMask); });
    TestAppDir dir;
    const QString path = AppConfig::iniPath(dir.path());
    // The earlier file holds a different key, which shows at the end whether saving the port
    // preserved the other values.
    if (existing)
        dir.setValue(QStringLiteral("Network/SamHost"), QStringLiteral("10.0.0.1"));
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    // The second round saves over a file that is already private and must leave it so.
    for (const int port : {7001, 7002}) {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(QLatin1String(AppConfig::Network::SamPort.path), port);
        // Comes before sync(), while the new value is still only in memory, so it is not written
        // to a file others can read. In the first round of the new-file row there is no file yet,
        // and the call still has to succeed.
        QVERIFY(AppConfig::makePrivate(settings.fileName()));
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
        // Qt also reports the current user's own rights as ReadUser and WriteUser. They are masked
        // out so that only the owner, group and other bits are compared.
        QCOMPARE(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser), ownerOnly);
        QCOMPARE(AppConfig::readInt(dir.path(), AppConfig::Network::SamPort), port);
    }
    QCOMPARE(AppConfig::readText(dir.path(), AppConfig::Network::SamHost),
             existing ? QStringLiteral("10.0.0.1") : QStringLiteral("127.0.0.1"));
}

QTEST_GUILESS_MAIN(tst_Config)
#include "tst_config.moc"
