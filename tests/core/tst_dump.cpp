/*
 * Checks the connection dump of the core as one exact string: five headings, the stream IDs listed
 * below them, and a block of lines for each contact. The expected text is put together from
 * Headings and contactLines, so order, tabs and blank lines count too. Each test builds its own
 * CoreFixture and brings about the state it needs through contacts, connects and bridge signals.
 */
#include "CoreFixture.h"

#include <QTest>

using namespace SAM_Message_Types;

namespace {
const QString Headings = QStringLiteral("< Current open Unknown IDs: >\n"
                                        "\n\n< Current open Known IDs(packetManager): >\n"
                                        "\n\n< Active FileTransfer: >\n"
                                        "\n\n< Active Filerecive: >\n"
                                        "\n\n< USER-Infos: >\n");

// The separators differ by label: two tabs after most, one after ProtocolVersion, none after
// ConnectionStatus. The caller's status therefore brings its own, as in "\tOnline" or "
// (Stream)\tError".
QString contactLines(const QString& name, const QString& clientName, const QString& clientVersion,
                     const QString& protocolVersion, qint32 id, const QString& status)
{
    return QStringLiteral("Name:\t\t") + name + QStringLiteral("\nClientName:\t\t") + clientName +
           QStringLiteral("\nClientVersion:\t\t") + clientVersion + QStringLiteral("\nProtocolVersion:\t") +
           protocolVersion + QStringLiteral("\nI2PStreamID:\t\t") + QString::number(id) +
           QStringLiteral("\nConnectionStatus:") + status + QStringLiteral("\n\n");
}
} // namespace

class tst_Dump : public QObject
{
    Q_OBJECT

private slots:
    void emptyCoreGivesTheFiveHeadings();
    void contactsInEveryState();
    void dumpChangesNothing();
};

void tst_Dump::emptyCoreGivesTheFiveHeadings()
{
    CoreFixture f;
    QCOMPARE(f.core->get_connectionDump(), Headings);
}

void tst_Dump::contactsInEveryState()
{
    CoreFixture f;
    f.goOnline();
    f.addContact(1, QStringLiteral("incoming"));
    cUser* trying = f.addContact(2, QStringLiteral("trying"));
    f.addContact(3, QStringLiteral("offline"));
    cUser* broken = f.addContact(4, QStringLiteral("broken"));

    f.connectIncoming(testDestination(1), -5);
    // The attempt is set up by hand. doStreamConnect gives ID 1, which the dump lists under the
    // unknown IDs and also in this contact's I2PStreamID line.
    trying->setConnectionStatus(TRYTOCONNECT);
    trying->setI2PStreamID(f.core->doStreamConnect(testDestination(2)));
    broken->setConnectionStatus(ERROR);

    const QString expected =
        QStringLiteral("< Current open Unknown IDs: >\n1\n"
                       "\n\n< Current open Known IDs(packetManager): >\n-5\n"
                       "\n\n< Active FileTransfer: >\n"
                       "\n\n< Active Filerecive: >\n"
                       "\n\n< USER-Infos: >\n") +
        contactLines(QStringLiteral("incoming"), QString(), QString(), QStringLiteral("0.2"), -5,
                     QStringLiteral("\tOnline")) +
        contactLines(QStringLiteral("trying"), QString(), QString(), QString(), 1, QStringLiteral("\tTryToConnect")) +
        contactLines(QStringLiteral("offline"), QString(), QString(), QString(), 0,
                     QStringLiteral("\tOffline/Invisible")) +
        contactLines(QStringLiteral("broken"), QString(), QString(), QString(), 0, QStringLiteral(" (Stream)\tError"));
    QCOMPARE(f.core->get_connectionDump(), expected);

    // Answers from the peer fill in the client lines.
    emit f.bridge->StreamDataRecived(-5, QString(), CoreFixture::packet("0002Palaver-Kit (QT)") +
                                                        CoreFixture::packet("00010.2.9 Beta"));
    // Both packets arrive in one delivery and both must be read: 0002 carries the client name,
    // 0001 the version, so "00010.2.9 Beta" is 0001 followed by "0.2.9 Beta".
    QVERIFY(f.core->get_connectionDump().contains(
        QStringLiteral("Name:\t\tincoming\nClientName:\t\tPalaver-Kit (QT)\nClientVersion:\t\t0.2.9 Beta\n")));
}

void tst_Dump::dumpChangesNothing()
{
    CoreFixture f;
    f.goOnline();
    f.addContact(1);
    f.connectIncoming(testDestination(1), -1);
    const QString first = f.core->get_connectionDump();
    // Empties the command log, so that anything the second dump sent would show up below.
    f.bridge->clear();
    QCOMPARE(f.core->get_connectionDump(), first);
    QVERIFY(f.bridge->commands.isEmpty());
}

QTEST_GUILESS_MAIN(tst_Dump)
#include "tst_dump.moc"
