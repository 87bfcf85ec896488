// Peers that do not play by the rules, end to end over the loopback bridge on both
// transports: nothing they send may crash or stall us, raise more than one box per stream,
// grow without bound or write anywhere the user did not choose.

#include "LoopbackFixture.h"
#include "Stranger.h"

#include "filetransfer/cFileTransferRecive.h"

#include <QDir>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

const QByteArray Hello = "CHATSYSTEM\t0.2\n";

QByteArray frame(const QByteArray& body)
{
    return QByteArray::number(body.size(), 16).rightJustified(4, '0') + body;
}

// One instance, "me", and a stranger with a session on the same bridge.
struct Arena
{
    LoopbackFixture net;
    Instance* me = nullptr;
    std::unique_ptr<Stranger> mallory;

    Arena(Behaviour behaviour, const QString& sam) : net(behaviour, sam)
    {
        me = &net.start(QStringLiteral("me"));
        me->ui.autoAnswer = false;
        LoopbackFixture::waitOnline(*me);
        mallory = std::make_unique<Stranger>(net.bridge->port(), sam);
        QTRY_VERIFY_WITH_TIMEOUT(mallory->ready(), 5000);
    }

    cUser* contact() const
    {
        const QList<cUser*> users = me->core->getUserList();
        return users.isEmpty() ? nullptr : users.first();
    }

    // Opens a chat stream as a stranger and waits for our identification line in return.
    bool chat(qint32 id)
    {
        if (!mallory->open(id, me->destination()))
            return false;
        mallory->send(id, Hello);
        return QTest::qWaitFor([&] { return mallory->received(id).startsWith(Hello); }, 5000);
    }

    int boxes(const QString& text) const
    {
        return int(std::count_if(me->ui.boxes.cbegin(), me->ui.boxes.cend(),
                                 [&](const cUserInterface::MessageBox& b) { return b.text.startsWith(text); }));
    }
};

#define ARENA()                                                                                                      \
    QFETCH(Behaviour, behaviour);                                                                                    \
    QFETCH(QString, samVersion);                                                                                     \
    Arena a(behaviour, samVersion);                                                                                         \
    if (QTest::currentTestFailed())                                                                                  \
        return;

} // namespace

class tst_Hostile : public QObject
{
    Q_OBJECT

private slots:
    void garbageAsFirstData_data() { addBridgeRows(); }
    void garbageAsFirstData();
    void garbageAfterIdentification_data() { addBridgeRows(); }
    void garbageAfterIdentification();
    void framesOfEveryLength_data() { addBridgeRows(); }
    void framesOfEveryLength();
    void hugeFirstLineWithoutNewline_data() { addBridgeRows(); }
    void hugeFirstLineWithoutNewline();
    void thousandsOfTinyPackets_data() { addBridgeRows(); }
    void thousandsOfTinyPackets();
    void manyStreamsAtOnce_data() { addBridgeRows(); }
    void manyStreamsAtOnce();
    void manyFileOffersAtOnce_data() { addBridgeRows(); }
    void manyFileOffersAtOnce();
    void hostileNamesAndVersions_data() { addBridgeRows(); }
    void hostileNamesAndVersions();
};

void tst_Hostile::garbageAsFirstData()
{
    ARENA();
    QVERIFY(a.mallory->open(1, a.me->destination()));
    QByteArray garbage("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 256; ++i)
        garbage.append(char(i));
    a.mallory->send(1, garbage);

    // A browser's (or anyone's) stream gets the placeholder page and is closed.
    QTRY_VERIFY_WITH_TIMEOUT(a.mallory->received(1).contains("This is not a eepsite"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(a.me->core->getUnknownIDs().isEmpty(), 5000);
    QVERIFY(a.me->core->getUserList().isEmpty());
    QVERIFY(a.me->ui.boxes.isEmpty());
}

void tst_Hostile::garbageAfterIdentification()
{
    ARENA();
    QVERIFY(a.chat(1));
    QTRY_VERIFY_WITH_TIMEOUT(a.contact() && a.contact()->getConnectionStatus() == ONLINE, 5000);
    a.mallory->send(1, QByteArray("\x00\x01zz", 4) + QByteArray(1000, '\xff'));
    QTRY_COMPARE_WITH_TIMEOUT(a.boxes(QStringLiteral("cPacketManager")), 1, 5000);
    a.mallory->send(1, QByteArray(5000, 'z'));
    QTRY_VERIFY_WITH_TIMEOUT(a.contact()->getConnectionStatus() != ONLINE, 5000);
    QTest::qWait(100);
    QCOMPARE(a.me->ui.boxes.size(), 1);
}

void tst_Hostile::framesOfEveryLength()
{
    ARENA();
    QVERIFY(a.chat(1));
    QTRY_VERIFY_WITH_TIMEOUT(a.contact() && a.contact()->getConnectionStatus() == ONLINE, 5000);
    const int before = int(a.contact()->getChatHistory().size());
    // Bodies of 4 (a bare tag) to 65535 bytes: every length the four hex digits can say.
    const QList<int> textLengths{0, 1, 0xFB, 0xFFB, 0xFFFB};
    QByteArray all;
    for (const int n : textLengths)
        all += frame("0003" + QByteArray(n, 'x'));
    a.mallory->send(1, all);
    QTRY_COMPARE_WITH_TIMEOUT(int(a.contact()->getChatHistory().size()), before + int(textLengths.size()), 10000);
    QVERIFY(a.me->ui.boxes.isEmpty());
    QCOMPARE(a.contact()->getConnectionStatus(), ONLINE);
}

void tst_Hostile::hugeFirstLineWithoutNewline()
{
    ARENA();
    QVERIFY(a.mallory->open(1, a.me->destination()));
    a.mallory->send(1, QByteArray(10 * 1024 * 1024, 'A'));
    QTRY_VERIFY_WITH_TIMEOUT(a.mallory->received(1).contains("This is not a eepsite"), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(a.me->core->getUnknownIDs().isEmpty(), 5000);
    QVERIFY(a.me->core->getUserList().isEmpty());
    QVERIFY(a.me->ui.boxes.isEmpty());
    // Still serving: another stranger's chat gets through.
    QVERIFY(a.chat(2));
}

void tst_Hostile::thousandsOfTinyPackets()
{
    ARENA();
    QVERIFY(a.chat(1));
    QTRY_VERIFY_WITH_TIMEOUT(a.contact() && a.contact()->getConnectionStatus() == ONLINE, 5000);
    QByteArray many;
    for (int i = 0; i < 5000; ++i)
        many += frame(i % 2 ? "0006" : "0007");
    many += frame("0008");
    a.mallory->send(1, many);
    QTRY_COMPARE_WITH_TIMEOUT(a.contact()->getOnlineState(), USERDONT_DISTURB, 20000);
    QVERIFY(a.me->ui.boxes.isEmpty());
}

void tst_Hostile::manyStreamsAtOnce()
{
    ARENA();
    const int streams = 500;
    for (qint32 id = 1; id <= streams; ++id)
        QVERIFY2(a.mallory->open(id, a.me->destination()), qPrintable(QString::number(id)));
    for (qint32 id = 1; id <= streams; ++id)
        a.mallory->send(id, Hello);

    // One contact, on one of its streams; every other stream is closed and nothing is left
    // waiting for its first line.
    QTRY_VERIFY_WITH_TIMEOUT(a.me->core->getUnknownIDs().isEmpty(), 20000);
    QCOMPARE(a.me->core->getUserList().size(), 1);
    QCOMPARE(a.contact()->getConnectionStatus(), ONLINE);
    QVERIFY(a.me->ui.boxes.isEmpty());
}

void tst_Hostile::manyFileOffersAtOnce()
{
    ARENA();
    const int offers = 200;
    for (qint32 id = 1; id <= offers; ++id) {
        QVERIFY(a.mallory->open(id, a.me->destination()));
        a.mallory->send(id, "CHATSYSTEMFILETRANSFER\t0.1\n3\n../f" + QByteArray::number(id) + ".bin");
    }
    const int kept = 1 + cCore::MaxWaitingOffersPerPeer;
    auto countRefused = [&] {
        int n = 0;
        for (qint32 id = 1; id <= offers; ++id)
            n += a.mallory->received(id) == "1";
        return n;
    };
    QTRY_COMPARE_WITH_TIMEOUT(countRefused(), offers - kept, 20000);

    // The user answers them one by one: never more than one question on screen.
    const QString folder = a.me->dir.file(QStringLiteral("downloads"));
    QVERIFY(QDir().mkpath(folder));
    int accepted = 0;
    while (QTest::qWaitFor([&] { return a.me->ui.openQuestions() > 0; }, 2000)) {
        QCOMPARE(a.me->ui.openQuestions(), 1);
        QVERIFY(a.me->ui.answer(cUserInterface::Yes));
        QCOMPARE(a.me->ui.openSaveDialogs(), 1);
        const QString proposed = a.me->ui.saveRequests.last().proposedPath;
        QVERIFY2(!proposed.contains(QLatin1String("..")), qPrintable(proposed));
        QVERIFY(a.me->ui.answerSave(folder + QLatin1Char('/') + QFileInfo(proposed).fileName()));
        ++accepted;
    }
    QCOMPARE(accepted, kept);

    // Each accepted offer got its "0"; its bytes land in its own file, whole.
    for (qint32 id = 1; id <= offers; ++id)
        if (a.mallory->received(id) == "0")
            a.mallory->send(id, "ab" + QByteArray::number(id % 10));
    QTRY_COMPARE_WITH_TIMEOUT(int(QDir(folder).entryList(QDir::Files).size()), kept, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!a.me->core->isFileTransferActive(), 5000);
    for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        QFile file(QDir(folder).filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const qint32 id = name.mid(1, name.indexOf(QLatin1Char('.')) - 1).toInt();
        QCOMPARE(file.readAll(), "ab" + QByteArray::number(id % 10));
    }
    // Nothing anywhere else: the application directory holds only what it always holds.
    const QStringList top = QDir(a.me->dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : top)
        QVERIFY2(entry == QLatin1String("downloads") || entry == QLatin1String("application.ini") ||
                     entry == QLatin1String("users.config") || entry == QLatin1String("sam31.keys"),
                 qPrintable(entry));
}

void tst_Hostile::hostileNamesAndVersions()
{
    ARENA();
    QVERIFY(a.mallory->open(1, a.me->destination()));
    a.mallory->send(1, QByteArray("CHATSYSTEM\t0.2\x01\r\x00tail\n", 22));
    QTRY_VERIFY_WITH_TIMEOUT(a.contact() && a.contact()->getConnectionStatus() == ONLINE, 5000);
    QByteArray name = "Eve\r\n<b>x</b>\x07";
    name += QByteArray(0xFFFB - name.size() - 5, 'n');
    name += QByteArray("\x00rest", 5);
    a.mallory->send(1, frame("0002" + name) + frame("0001" + QByteArray(0xFFFB, 'v')));
    QTRY_COMPARE_WITH_TIMEOUT(a.contact()->getClientVersion().size(), 0xFFFB, 5000);
    // Texts end at the first zero byte; what comes before is kept as it is, for the windows
    // to show as text.
    QCOMPARE(a.contact()->getClientName(), QString::fromLatin1(name.left(name.indexOf('\0'))));
    QCOMPARE(a.contact()->getProtocolVersion(), QStringLiteral("0.2\x01\r"));

    QByteArray fileName = "a\r\nFileSize: 1  Bit\n" + QByteArray(64 * 1024, 'f') + ".txt";
    QVERIFY(a.mallory->open(2, a.me->destination()));
    a.mallory->send(2, "CHATSYSTEMFILETRANSFER\t0.1\n7\n" + fileName);
    QTRY_COMPARE_WITH_TIMEOUT(a.me->ui.openQuestions(), 1, 5000);
    const QString question = a.me->ui.boxes.last().informativeText;
    // One line for the name, nothing that looks like a second size, and a bounded length.
    QCOMPARE(question.count(QLatin1Char('\n')), 2);
    QVERIFY(question.size() < 400);
    QVERIFY(a.me->ui.answer(cUserInterface::Yes));
    const QString proposed = a.me->ui.saveRequests.last().proposedPath;
    QVERIFY(QFileInfo(proposed).fileName().toUtf8().size() <= cFileTransferRecive::MaxProposedNameLength);
    QVERIFY(!proposed.contains(QLatin1Char('\n')));
    QVERIFY(a.me->ui.answerSave(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(a.mallory->received(2), QByteArray("1"), 5000);
}

QTEST_GUILESS_MAIN(tst_Hostile)
#include "tst_hostile.moc"
