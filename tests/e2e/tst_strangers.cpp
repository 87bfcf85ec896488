#include "LoopbackFixture.h"
#include "Stranger.h"

#include <QFile>

using Behaviour = SamLoopbackBridge::Behaviour;

// Two instances over the loopback bridge; bob blocks unknown users and does not know alice.
class tst_Strangers : public QObject
{
    Q_OBJECT

private slots:
    void blockedStrangerLeavesNoTrace_data() { addBridgeRows(); }
    void blockedStrangerLeavesNoTrace();
    void strangersAreBounded_data() { addBridgeRows(); }
    void strangersAreBounded();
};

void tst_Strangers::blockedStrangerLeavesNoTrace()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    Instance& alice = f.startOnline(QStringLiteral("alice"));
    Instance& bob = f.startOnline(QStringLiteral("bob"), {{QStringLiteral("Security/BlockAllUnknownUsers"), true}});
    const QString bobsList = bob.dir.file(QStringLiteral("users.config"));

    // Alice's chat reaches bob's core, which closes it unanswered.
    cUser* bobAtAlice = LoopbackFixture::befriend(alice, bob, QStringLiteral("Bob"));
    QVERIFY(bobAtAlice);
    QTRY_VERIFY_WITH_TIMEOUT(bobAtAlice->getConnectionStatus() == OFFLINE, 10000);
    QVERIFY(bobAtAlice->getClientName().isEmpty()); // bob never answered

    // So does her file offer.
    const QString path = alice.dir.file(QStringLiteral("hello.txt"));
    alice.dir.writeFile(QStringLiteral("hello.txt"), "hello, bob");
    alice.core->addNewFileSend(path, bob.destination());
    QTRY_VERIFY_WITH_TIMEOUT(!alice.core->isFileTransferActive(), 10000);

    QVERIFY(bob.core->getUserList().isEmpty());
    QVERIFY(bob.core->getUnknownIDs().isEmpty());
    QVERIFY(!bob.core->isFileTransferActive());
    QVERIFY(bob.ui.boxes.isEmpty());
    QVERIFY(bob.ui.reciveWindows.isEmpty());
    // Both streams did reach bob, and he sent nothing on them.
    int arrived = 0;
    for (const QString& line : bob.core->getDebugMessageManager()->getAllMessages()) {
        arrived += line.contains(alice.destination());
        QVERIFY2(!line.startsWith(QStringLiteral("STREAM SEND")), qPrintable(line));
    }
    QCOMPARE(arrived, 2);
    QVERIFY(!QFile::exists(bobsList));

    // Once bob adds her, she is a contact like any other.
    cUser* aliceAtBob = LoopbackFixture::befriend(bob, alice, QStringLiteral("Alice"));
    QVERIFY(aliceAtBob);
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(aliceAtBob), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(bobAtAlice), 10000);
    QCOMPARE(bob.core->getUserList().size(), 1);
}

// Strangers by the hundred, each chatting once: the oldest are forgotten, never one whose
// message the user has not read; the file ends up holding those kept.
void tst_Strangers::strangersAreBounded()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    f.options.closeNoticeDelayMs = 0;
    f.stopBridge();
    f.restartBridge();
    f.settings.insert(QStringLiteral("General/Waittime_between_rechecking_offline_users"), 3600000);
    f.settings.insert(QStringLiteral("General/Debug_Max_Message_count"), 10000);
    Instance& me = f.startOnline(QStringLiteral("me"));

    const int kept = cCore::MaxUnknownContacts;
    QStringList arrived;
    for (int i = 0; i < kept + 10; ++i) {
        Stranger s(f.bridge->port(), samVersion, "s" + QByteArray::number(i));
        QTRY_VERIFY_WITH_TIMEOUT(s.ready(), 5000);
        QVERIFY(s.open(1, me.destination()));
        s.send(1, "CHATSYSTEM\t0.2\n");
        // The first one says something the user has not read yet.
        if (i == 0)
            s.send(1, "00060003hi");
        QTRY_VERIFY_WITH_TIMEOUT(s.received(1).startsWith("CHATSYSTEM\t0.2\n"), 5000);
        cUser* contact = me.core->getUserList().last();
        QTRY_COMPARE_WITH_TIMEOUT(contact->getConnectionStatus(), ONLINE, 5000);
        if (i == 0)
            QTRY_VERIFY_WITH_TIMEOUT(contact->getHaveNewUnreadMessages(), 5000);
        arrived.append(contact->getI2PDestination());
        s.close(1);
        QTRY_COMPARE_WITH_TIMEOUT(contact->getConnectionStatus(), OFFLINE, 5000);
    }

    QCOMPARE(me.core->getUserList().size(), kept);
    QVERIFY(me.core->getUserByI2PDestination(arrived.first()));
    for (int i = 1; i <= 10; ++i)
        QVERIFY2(!me.core->getUserByI2PDestination(arrived.at(i)), qPrintable(QString::number(i)));
    for (int i = 11; i < arrived.size(); ++i)
        QVERIFY(me.core->getUserByI2PDestination(arrived.at(i)));
    QCOMPARE(int(me.core->getDebugMessageManager()->getAllMessages().filter(QStringLiteral("Forgot the stranger")).size()),
             10);
    // Saved within a moment, not once per stranger. An earlier save may also hold 200, with
    // the first ones still in it: wait for the file as it ends up.
    const auto saved = [&] {
        const QByteArray file = me.dir.readFile(QStringLiteral("users.config"));
        return int(file.count("Nick:\tUnknown\n")) == kept && !file.contains(arrived.at(1).toLatin1());
    };
    QTRY_VERIFY_WITH_TIMEOUT(saved(), 3 * cCore::SaveCoalesceMs);
}

QTEST_MAIN(tst_Strangers)
#include "tst_strangers.moc"
