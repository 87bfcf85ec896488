#include "LoopbackFixture.h"

#include <QFile>

using Behaviour = SamLoopbackBridge::Behaviour;

// Two instances over the loopback bridge; bob blocks unknown users and does not know alice.
class tst_Strangers : public QObject
{
    Q_OBJECT

private slots:
    void blockedStrangerLeavesNoTrace_data() { addBridgeRows(); }
    void blockedStrangerLeavesNoTrace();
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

QTEST_MAIN(tst_Strangers)
#include "tst_strangers.moc"
