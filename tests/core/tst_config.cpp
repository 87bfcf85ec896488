#include "TestAppDir.h"

#include "base/AppConfig.h"

#include <QTest>

class tst_Config : public QObject
{
    Q_OBJECT

private slots:
    void defaultsWithoutFile_data();
    void defaultsWithoutFile();
    void savedValueWins();
    void readingCreatesNothing();
    void nonNumericIntegerReadsZero();
};

namespace {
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
    {AppConfig::Security::BlockAllUnknownUsers, "false"},
};
} // namespace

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

void tst_Config::nonNumericIntegerReadsZero()
{
    TestAppDir dir;
    dir.setValue(QStringLiteral("General/Debug_Max_Message_count"), QStringLiteral("many"));
    QCOMPARE(AppConfig::readInt(dir.path(), AppConfig::General::DebugMaxMessageCount), 0);
}

QTEST_GUILESS_MAIN(tst_Config)
#include "tst_config.moc"
