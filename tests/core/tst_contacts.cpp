#include "CoreFixture.h"

#include <QTest>

using namespace SAM_Message_Types;

namespace {

QByteArray entry(const QString& name, const QString& destination)
{
    return "Nick:\t" + name.toUtf8() + "\nI2PDest:\t" + destination.toLatin1() + "\n";
}

QStringList names(const cCore& core)
{
    QStringList result;
    for (const cUser* user : core.getUserList())
        result << user->getName() + QLatin1Char('=') + QString::number(user->getI2PDestination() == testDestination(1) ? 1 : user->getI2PDestination() == testDestination(2) ? 2 : 0);
    return result;
}

} // namespace

class tst_Contacts : public QObject
{
    Q_OBJECT

private slots:
    void loaderFieldRules_data();
    void loaderFieldRules();
    void acceptedEntriesRewriteTheFile();
    void fileWithoutAcceptedEntryIsLeftAlone();
    void destinationChecks_data();
    void destinationChecks();
    void ownDestinationRefusedOnceKnown();
    void saveWritesExactBytes();
    void renameIsDurableOnlyAtSave();
    void deleteClosesOpenStreamFirst();
    void deletedContactStaysValid();
    void failedSaveIsReportedOnce();
    void missingFileLoadsNothingAndCreatesNothing();
};

void tst_Contacts::loaderFieldRules_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("expected"); // name=destination seed, in order

    const QByteArray d1 = testDestination(1).toLatin1();
    const QByteArray d2 = testDestination(2).toLatin1();
    QTest::newRow("two entries") << "Nick:\talice\nI2PDest:\t" + d1 + "\nNick:\tbob\nI2PDest:\t" + d2 + "\n"
                                 << QStringList{"alice=1", "bob=2"};
    QTest::newRow("leading blank lines") << "\n\n  \nNick:\talice\nI2PDest:\t" + d1 + "\n" << QStringList{"alice=1"};
    QTest::newRow("crlf") << "Nick:\talice\r\nI2PDest:\t" + d1 + "\r\n" << QStringList{"alice=1"};
    QTest::newRow("duplicate destination") << "Nick:\ta\nI2PDest:\t" + d1 + "\nNick:\tb\nI2PDest:\t" + d1 + "\n"
                                           << QStringList{"a=1"};
    QTest::newRow("second nick wins") << "Nick:\tfirst\nNick:\tsecond\nI2PDest:\t" + d1 + "\n"
                                      << QStringList{"second=1"};
    QTest::newRow("two tabs give empty name") << "Nick:\t\tname\nI2PDest:\t" + d1 + "\n" << QStringList{"=1"};
    QTest::newRow("name cut at tab") << "Nick:\tan\tother\nI2PDest:\t" + d1 + "\n" << QStringList{"an=1"};
    QTest::newRow("dest without nick") << "I2PDest:\t" + d1 + "\n" << QStringList{"=1"};
    QTest::newRow("nick without dest dropped") << QByteArray("Nick:\tlonely\n") << QStringList{};
    QTest::newRow("nick only affects next dest")
        << "Nick:\ta\nI2PDest:\t" + d1 + "\nI2PDest:\t" + d2 + "\n" << QStringList{"a=1", "=2"};
    QTest::newRow("unknown lines ignored") << "hello\nNick:\ta\nfoo\tbar\nI2PDest:\t" + d1 + "\n"
                                           << QStringList{"a=1"};
    QTest::newRow("lines without tab ignored") << "Nick:\nNick:\ta\nI2PDest:\nI2PDest:\t" + d1 + "\n"
                                               << QStringList{"a=1"};
    QTest::newRow("wrong length dropped") << "Nick:\ta\nI2PDest:\t" + d1.left(515) + "\nNick:\tb\nI2PDest:\t" + d2 + "\n"
                                          << QStringList{"b=2"};
    QTest::newRow("key is case sensitive") << "nick:\ta\nI2PDest:\t" + d1 + "\n" << QStringList{"=1"};
}

void tst_Contacts::loaderFieldRules()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, expected);

    TestAppDir dir;
    dir.writeFile(QStringLiteral("users.config"), file);
    FakeUserInterface ui;
    cCore core(dir.path(), ui, new FakeTransport);
    QCOMPARE(names(core), expected);
    for (const cUser* user : core.getUserList()) {
        QCOMPARE(user->getConnectionStatus(), OFFLINE);
        QCOMPARE(user->getI2PStreamID(), 0);
    }
}

void tst_Contacts::acceptedEntriesRewriteTheFile()
{
    TestAppDir dir;
    const QByteArray d1 = testDestination(1).toLatin1();
    dir.writeFile(QStringLiteral("users.config"),
                  "garbage line\nNick:\ta\nI2PDest:\t" + d1 + "\nNick:\tdup\nI2PDest:\t" + d1 + "\n");
    FakeUserInterface ui;
    cCore core(dir.path(), ui, new FakeTransport);
    QCOMPARE(dir.readFile(QStringLiteral("users.config")), entry("a", testDestination(1)));
}

void tst_Contacts::fileWithoutAcceptedEntryIsLeftAlone()
{
    TestAppDir dir;
    const QByteArray content = "Nick:\ta\nI2PDest:\ttooShort\n";
    dir.writeFile(QStringLiteral("users.config"), content);
    FakeUserInterface ui;
    {
        cCore core(dir.path(), ui, new FakeTransport);
        QVERIFY(core.getUserList().isEmpty());
        QCOMPARE(dir.readFile(QStringLiteral("users.config")), content);
    }
}

void tst_Contacts::destinationChecks_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("accepted");

    const QString d = testDestination(5);
    QTest::newRow("real shape") << d << true;
    QTest::newRow("lower-case ending") << d.left(512) + QStringLiteral("aaaa") << true;
    QTest::newRow("515 chars") << d.left(511) + QStringLiteral("AAAA") << false;
    QTest::newRow("517 chars") << d.left(513) + QStringLiteral("AAAA") << false;
    QTest::newRow("wrong ending") << d.left(512) + QStringLiteral("AAAB") << false;
    QTest::newRow("space inside") << d.left(100) + QLatin1Char(' ') + d.mid(101) << false;
    QTest::newRow("newline inside") << d.left(100) + QLatin1Char('\n') + d.mid(101) << false;
    QTest::newRow("standard base64 plus") << d.left(100) + QLatin1Char('+') + d.mid(101) << false;
    QTest::newRow("equals sign") << d.left(100) + QLatin1Char('=') + d.mid(101) << false;
    QTest::newRow("non-ascii letter") << d.left(100) + QChar(0x00C4) + d.mid(101) << false;
}

void tst_Contacts::destinationChecks()
{
    QFETCH(QString, destination);
    QFETCH(bool, accepted);

    CoreFixture f;
    QSignalSpy changed(f.core.get(), &cCore::eventUserChanged);
    QCOMPARE(f.core->addNewUser(QStringLiteral("x"), destination), accepted);
    QCOMPARE(changed.count(), accepted ? 1 : 0);
    QCOMPARE(f.core->getUserList().size(), accepted ? 1 : 0);
    QCOMPARE(f.core->addNewUser(QStringLiteral("again"), destination), false);
}

void tst_Contacts::ownDestinationRefusedOnceKnown()
{
    CoreFixture f;
    const QString own = testDestination(7);
    QVERIFY(f.core->addNewUser(QStringLiteral("me before lookup"), own));
    QVERIFY(f.core->deleteUserByI2PDestination(own));
    f.goOnline(own);
    QCOMPARE(f.core->getOwnDestination(), own);
    QVERIFY(!f.core->addNewUser(QStringLiteral("me"), own));
    QVERIFY(f.core->isDestinationInUse(own));
}

void tst_Contacts::saveWritesExactBytes()
{
    CoreFixture f;
    QVERIFY(f.core->addNewUser(QStringLiteral("alice"), testDestination(1)));
    QVERIFY(f.core->addNewUser(QString(), testDestination(2)));
    QCOMPARE(f.dir.readFile(QStringLiteral("users.config")),
             entry("alice", testDestination(1)) + entry(QString(), testDestination(2)));
    QVERIFY(f.core->deleteUserByI2PDestination(testDestination(1)));
    QCOMPARE(f.dir.readFile(QStringLiteral("users.config")), entry(QString(), testDestination(2)));
    QVERIFY(f.core->deleteUserByI2PDestination(testDestination(2)));
    QCOMPARE(f.dir.readFile(QStringLiteral("users.config")), QByteArray());
}

void tst_Contacts::renameIsDurableOnlyAtSave()
{
    TestAppDir dir;
    FakeUserInterface ui;
    {
        cCore core(dir.path(), ui, new FakeTransport);
        QVERIFY(core.addNewUser(QStringLiteral("old"), testDestination(1)));
        QSignalSpy changed(&core, &cCore::eventUserChanged);
        QVERIFY(core.renameuserByI2PDestination(testDestination(1), QStringLiteral("new")));
        QCOMPARE(changed.count(), 1);
        QVERIFY(!core.renameuserByI2PDestination(testDestination(2), QStringLiteral("nobody")));
        QCOMPARE(core.getUserList().first()->getName(), QStringLiteral("new"));
        QCOMPARE(dir.readFile(QStringLiteral("users.config")), entry("old", testDestination(1)));
    }
    QCOMPARE(dir.readFile(QStringLiteral("users.config")), entry("new", testDestination(1)));
}

void tst_Contacts::deleteClosesOpenStreamFirst()
{
    CoreFixture f;
    f.goOnline();
    cUser* user = f.addContact(1);
    const qint32 id = f.connectOutgoing(user);
    QCOMPARE(user->getConnectionStatus(), ONLINE);
    f.bridge->clear();

    QVERIFY(f.core->deleteUserByI2PDestination(testDestination(1)));
    QCOMPARE(f.bridge->commands, QList<QByteArray>{"STREAM CLOSE ID=" + QByteArray::number(id)});
    QVERIFY(f.core->getUserList().isEmpty());
    QVERIFY(!f.core->get_connectionDump().contains(QStringLiteral("Known IDs(packetManager): >\n") +
                                                    QString::number(id)));
    QVERIFY(!f.core->deleteUserByI2PDestination(testDestination(1)));
}

void tst_Contacts::deletedContactStaysValid()
{
    CoreFixture f;
    cUser* user = f.addContact(1);
    QPointer<cUser> window(user); // what a chat window holds
    QVERIFY(f.core->deleteUserByI2PDestination(testDestination(1)));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!window.isNull());
    QCOMPARE(window->getName(), QStringLiteral("bob"));
    window->sendChatMessage(QStringLiteral("still usable")); // queued, no crash
    QCOMPARE(f.core->getUserByI2PDestination(testDestination(1)), nullptr);
}

void tst_Contacts::failedSaveIsReportedOnce()
{
    FakeUserInterface ui;
    TestAppDir parent;
    // A directory that does not exist cannot hold the temporary file.
    cCore core(parent.file(QStringLiteral("missing")), ui, new FakeTransport);
    QVERIFY(core.addNewUser(QStringLiteral("a"), testDestination(1)));
    QVERIFY(core.addNewUser(QStringLiteral("b"), testDestination(2)));
    QCOMPARE(ui.boxes.size(), 1);
    QCOMPARE(ui.boxes.first().text, QStringLiteral("cCore(saveUserList)"));
    QCOMPARE(ui.boxes.first().modal, false);
    QCOMPARE(core.getUserList().size(), 2); // nothing lost in memory
}

void tst_Contacts::missingFileLoadsNothingAndCreatesNothing()
{
    TestAppDir dir;
    FakeUserInterface ui;
    auto* bridge = new FakeTransport;
    {
        cCore core(dir.path(), ui, bridge);
        QVERIFY(core.getUserList().isEmpty());
        QVERIFY(!QFile::exists(dir.file(QStringLiteral("users.config"))));
        QVERIFY(!QFile::exists(dir.file(QStringLiteral("application.ini"))));
    }
    QVERIFY(!QFile::exists(dir.file(QStringLiteral("application.ini"))));
    QVERIFY(ui.boxes.isEmpty());
}

QTEST_GUILESS_MAIN(tst_Contacts)
#include "tst_contacts.moc"
