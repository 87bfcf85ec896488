/*
 * Checks how cPacketManager cuts a byte stream into packets: four hex digits give the length of
 * the body that follows, and a run of data may begin or end anywhere inside that. Tests push runs
 * through a Feed, then compare the packets, broken-stream reports and message boxes it gathered
 * with what they expect. An unreadable length field ends the stream for good, with one report, one
 * box and no further packets. Other tests call addData again from inside a packet handler to check
 * ordering, and read heldBytes to check what the manager keeps between runs.
 */
#include "FakeUserInterface.h"
#include "protocol/cPacketManager.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <utility>

namespace {
// The signal handlers compare against this ID, and parseErrorBox expects it spelled out as "(-7)"
// in the box text, so change both together.
constexpr qint32 StreamID = -7;

// Feeds the runs one by one and records every packet and every broken-stream report.
struct Feed
{
    // Declared before the manager because the manager's initialiser takes it; members are built in
    // this order and destroyed in reverse.
    FakeUserInterface ui;
    cPacketManager manager{StreamID, ui};
    QList<QByteArray> packets;
    int brokenReports = 0;

    Feed()
    {
        // On a mismatch QCOMPARE returns from the lambda only: the test is marked failed, the
        // packet is not recorded, and the calling test function carries on.
        QObject::connect(&manager, &cPacketManager::aPacketIsComplead, [this](qint32 ID, QByteArray packet) {
            QCOMPARE(ID, StreamID);
            packets.append(packet);
        });
        QObject::connect(&manager, &cPacketManager::streamBroken, [this](qint32 ID) {
            QCOMPARE(ID, StreamID);
            ++brokenReports;
        });
    }

    void run(const QList<QByteArray>& runs)
    {
        for (const QByteArray& r : runs)
            manager.addData(r);
    }
};

QList<QByteArray> byteByByte(const QByteArray& data)
{
    QList<QByteArray> runs;
    // The count-and-character constructor keeps a zero byte as a run of length one.
    for (char c : data)
        runs.append(QByteArray(1, c));
    return runs;
}
} // namespace

class tst_PacketManager : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls framing_data first and then framing once for each row; the "_data" suffix makes
    // the pair, so rename both together.
    void framing_data();
    void framing();
    void parseErrorBox();
    void brokenAtOnceWhileTheBoxIsOpen();
    void dataWhilePacketIsHandled();
    void runsWhilePacketIsHandledKeepTheirOrder_data();
    void runsWhilePacketIsHandledKeepTheirOrder();
    void framingAtEverySplitPoint();
    void memoryHeldBetweenRuns_data();
    void memoryHeldBetweenRuns();
    void garbageNeverRaisesMoreThanOneBox();
};

void tst_PacketManager::framing_data()
{
    QTest::addColumn<QList<QByteArray>>("runs");
    QTest::addColumn<QList<QByteArray>>("packets");
    QTest::addColumn<bool>("broken");

    using L = QList<QByteArray>;
    // Four tag characters plus 27 make 31 bytes, which is 001f; below, 4 + 65531 makes 65535,
    // which is ffff, the most that four hex digits can announce.
    const QByteArray body31 = "0003" + QByteArray(27, 'x');
    const QByteArray body65535 = "0003" + QByteArray(65531, 'y');

    QTest::newRow("split over two runs") << L{"0004100", "0"} << L{"1000"} << false;
    QTest::newRow("split inside the length field") << L{"00", "041000"} << L{"1000"} << false;
    QTest::newRow("two packets in one run") << L{"0004100000041001"} << L{"1000", "1001"} << false;
    QTest::newRow("one and a half packets, then the rest")
        << L{"000410000004", "1001"} << L{"1000", "1001"} << false;
    QTest::newRow("byte by byte") << byteByByte("0004100000090003hello") << L{"1000", "0003hello"} << false;
    QTest::newRow("exactly 8 bytes") << L{"00040000"} << L{"0000"} << false;
    QTest::newRow("7 bytes wait") << L{"0004000"} << L{} << false;
    QTest::newRow("announced body not complete") << L{"000c0003hello"} << L{} << false;
    QTest::newRow("announced body completed later") << L{"000c0003hello", " wo"} << L{"0003hello wo"} << false;
    QTest::newRow("upper-case length") << L{"001F" + body31} << L{body31} << false;
    QTest::newRow("lower-case length") << L{"001f" + body31} << L{body31} << false;
    QTest::newRow("largest body") << L{"ffff" + body65535} << L{body65535} << false;
    // A zero length means the packet ends right after its length field, so the next four
    // characters, 0004, are already the next length.
    QTest::newRow("length zero is an empty packet") << L{"000000041000"} << L{"", "1000"} << false;
    // The sizes 10 and 6 are given explicitly because a plain literal would be cut at its embedded
    // zero byte.
    QTest::newRow("zero byte inside a body") << L{QByteArray("00060003\0a", 10)} << L{QByteArray("0003\0a", 6)}
                                             << false;

    QTest::newRow("garbage then a packet") << L{"zzzz00040000"} << L{} << true;
    QTest::newRow("garbage after a good packet") << L{"00041000zzzz0004"} << L{"1000"} << true;
    // A bad length is not judged until 8 bytes have arrived, so these four raise no report yet.
    QTest::newRow("garbage waits for 8 bytes") << L{"zzzz"} << L{} << false;
    QTest::newRow("later runs are ignored") << L{"zzzz0004", "00041000", "00041001"} << L{} << true;
    // In the rows with a sign, blank or 0x prefix before body31, a lenient number parser would
    // read 31, match the body and deliver a packet. Only four plain hex digits may count as a
    // length.
    QTest::newRow("plus sign") << L{"+01f" + body31} << L{} << true;
    QTest::newRow("minus sign") << L{"-001" + QByteArray(8, '0')} << L{} << true;
    QTest::newRow("leading blank") << L{" 01f" + body31} << L{} << true;
    QTest::newRow("trailing blank") << L{"01f " + body31} << L{} << true;
    QTest::newRow("hex prefix") << L{"0x1f" + body31} << L{} << true;
    // The literal is split so that the octal escape \4 does not swallow the digits after it. The
    // length bytes here are raw values, not the characters '0' and '4'.
    QTest::newRow("zero byte in the length") << L{QByteArray("\0\0\0\4" "1000", 8)} << L{} << true;
    // A parser that stops at the first zero byte would read "04" as 4 and wrongly accept "1000" as
    // the body.
    QTest::newRow("length truncated by a zero byte") << L{QByteArray("04\0\0" "1000", 8)} << L{} << true;
}

void tst_PacketManager::framing()
{
    QFETCH(QList<QByteArray>, runs);
    QFETCH(QList<QByteArray>, packets);
    QFETCH(bool, broken);

    Feed feed;
    feed.run(runs);

    QCOMPARE(feed.packets, packets);
    QCOMPARE(feed.brokenReports, broken ? 1 : 0);
    QCOMPARE(feed.ui.boxes.size(), broken ? 1 : 0);
}

void tst_PacketManager::parseErrorBox()
{
    Feed feed;
    // The box must quote exactly the four characters of the length field, including the trailing
    // blank, and none of the 00040000 behind them.
    feed.run({"zq+ 00040000"});

    QCOMPARE(feed.ui.boxes.size(), 1);
    const cUserInterface::MessageBox& box = feed.ui.boxes.first();
    QCOMPARE(box.icon, cUserInterface::Icon::Warning);
    QCOMPARE(box.text, QStringLiteral("cPacketManager (-7)"));
    QCOMPARE(box.informativeText, QStringLiteral("cant parse PacketLength\nHexValue: zq+ "));
    QCOMPARE(box.buttons, cUserInterface::Buttons(cUserInterface::Ok));
    QCOMPARE(box.defaultButton, cUserInterface::Ok);
    QVERIFY(box.modal);
}

// The box never waits: the stream is reported broken before the user has even read it,
// and whatever the peer sends after the bad length field goes nowhere.
void tst_PacketManager::brokenAtOnceWhileTheBoxIsOpen()
{
    Feed feed;
    feed.run({"zzzz0004"});
    // Checked before more data is fed, so the report must come from the first run alone.
    QCOMPARE(feed.brokenReports, 1);
    feed.run({"00041000", "00041001", "zzzz"});

    QCOMPARE(feed.ui.boxes.size(), 1);
    QCOMPARE(feed.brokenReports, 1);
    QCOMPARE(feed.packets, QList<QByteArray>{});
}

// A receiver of a packet may (through nested events) deliver the stream's next run.
void tst_PacketManager::dataWhilePacketIsHandled()
{
    Feed feed;
    bool injected = false;
    // Feed connected its recorder first, and direct connections run in connection order, so "1000"
    // is recorded before this handler injects. If the manager handled the nested run at once,
    // "1002" would land ahead of "1001".
    QObject::connect(&feed.manager, &cPacketManager::aPacketIsComplead, [&](qint32, QByteArray) {
        // Without the flag the injected packet would trigger another injection, and so on without
        // end.
        if (!injected) {
            injected = true;
            feed.manager.addData("00041002");
        }
    });
    feed.run({"0004100000041001"});

    QCOMPARE(feed.packets, (QList<QByteArray>{"1000", "1001", "1002"}));
}

// Wherever the packet being passed on was cut from (straight out of a run, or completed from a
// start that waited), a run handed in meanwhile comes after the rest of the current run.
void tst_PacketManager::runsWhilePacketIsHandledKeepTheirOrder_data()
{
    QTest::addColumn<QList<QByteArray>>("runs");
    QTest::addColumn<QByteArray>("injected"); // handed in while the first packet is passed on
    QTest::addColumn<QList<QByteArray>>("packets");

    using L = QList<QByteArray>;
    QTest::newRow("cut straight out of the run") << L{"0004100000041001"} << QByteArray("00041002")
                                                 << L{"1000", "1001", "1002"};
    // The first run leaves 000410 waiting; the leading 00 of the second completes 00041000, and
    // 00041001 is still unread when the injection happens.
    QTest::newRow("completed from a waiting start") << L{"000410", "0000041001"} << QByteArray("00041002")
                                                    << L{"1000", "1001", "1002"};
    // The current run ends in 000410, so the injected 01 completes 00041001 and the remaining
    // 00041002 is a packet of its own.
    QTest::newRow("injected run completes the current run's last packet")
        << L{"00041000000410"} << QByteArray("0100041002") << L{"1000", "1001", "1002"};
    QTest::newRow("empty packet, then the next start") << L{"0000", "00041001"} << QByteArray("00041002")
                                                       << L{"", "1001", "1002"};
}

void tst_PacketManager::runsWhilePacketIsHandledKeepTheirOrder()
{
    QFETCH(QList<QByteArray>, runs);
    QFETCH(QByteArray, injected);
    Feed feed;
    bool done = false;
    QObject::connect(&feed.manager, &cPacketManager::aPacketIsComplead, [&](qint32, QByteArray) {
        if (!std::exchange(done, true))
            feed.manager.addData(injected);
    });
    feed.run(runs);

    QTEST(feed.packets, "packets");
    // The runs and the injected data together end on a packet boundary, so nothing may stay
    // behind.
    QCOMPARE(feed.manager.heldBytes(), 0);
}

void tst_PacketManager::framingAtEverySplitPoint()
{
    // Frames of every kind of length: empty and shorter than a tag (they wait for 8 bytes
    // like any other), zero bytes in a body, upper-case digits and one larger than any slice.
    const QByteArray big = "0003" + QByteArray(20000, 'b');
    // 4E24 is 20004, the 4 tag characters plus 20000. The last frame is 10 bytes long, so it does
    // not get stuck waiting for the 8-byte minimum.
    const QByteArray stream = QByteArray("0000" "0001a" "0003abc" "00041000" "000c0003hello wo") +
                              QByteArray("00060003\0a", 10) + "4E24" + big + "0006" "0003zz";
    const QList<QByteArray> expected{"", "a", "abc", "1000", "0003hello wo", QByteArray("0003\0a", 6), big, "0003zz"};
    // The small frames fill the first 50 bytes, so single steps up to 64 cut at every offset
    // within them and within the big frame's length field. Coarse steps then keep the number of
    // combinations low.
    for (qsizetype first = 0; first <= stream.size(); first += first < 64 ? 1 : 997) {
        // Starting at the first cut makes the middle run empty once per outer pass, so empty runs
        // must be harmless too.
        for (qsizetype second = first; second <= stream.size(); second += second < 80 ? 3 : 4001) {
            Feed feed;
            feed.run({stream.left(first), stream.mid(first, second - first), stream.mid(second)});
            const QByteArray where = "cut at " + QByteArray::number(first) + " and " + QByteArray::number(second);
            QVERIFY2(feed.packets == expected, where);
            QVERIFY2(feed.manager.heldBytes() == 0, where);
        }
    }
}

// Between runs the manager keeps at most the start of one packet, in room for that packet
// alone; a burst that ends on a packet boundary leaves nothing behind, however large it was.
void tst_PacketManager::memoryHeldBetweenRuns_data()
{
    QTest::addColumn<QList<QByteArray>>("runs");
    QTest::addColumn<qsizetype>("atMost");
    QTest::addColumn<int>("packets");

    // 131072 frames of 8 bytes each make exactly 1048576 bytes.
    QByteArray burst;
    for (int i = 0; i < 128 * 1024; ++i)
        burst += "00047777";
    const QByteArray largest = "ffff0003" + QByteArray(0xFFFF - 4, 'y');
    QList<QByteArray> largestInRuns;
    // Stops one byte short of the end, so the 65539-byte frame stays incomplete until a row adds
    // the last byte.
    for (qsizetype at = 0; at < largest.size() - 1; at += 1000)
        largestInRuns << largest.mid(at, std::min<qsizetype>(1000, largest.size() - 1 - at));

    using L = QList<QByteArray>;
    QTest::newRow("a megabyte of whole packets in one run") << L{burst} << qsizetype(0) << 128 * 1024;
    // 300001 is 37500 × 8 + 1, so the cut falls one byte into a frame.
    QTest::newRow("a megabyte of whole packets in runs") << L{burst.left(300001), burst.mid(300001)} << qsizetype(0)
                                                         << 128 * 1024;
    // Only 108 bytes of this frame arrive, but the bound is its full size, 4 + 255 = 259, so room
    // set aside for the rest is allowed.
    QTest::newRow("a megabyte, then the start of a packet")
        << L{burst + "00ff0003" + QByteArray(100, 'z')} << qsizetype(4 + 0xff) << 128 * 1024;
    QTest::newRow("the largest packet but its last byte, in runs")
        << largestInRuns << qsizetype(cPacketManager::MaxFrameLength) << 0;
    QTest::newRow("the largest packet, in runs, completed")
        << largestInRuns + L{largest.right(1)} << qsizetype(0) << 1;
    // The second burst must yield no packets and must not be stored either, hence the count of one
    // burst and a bound of zero.
    QTest::newRow("a megabyte, then garbage") << L{burst + "zzzz0000" + burst} << qsizetype(0) << 128 * 1024;
}

void tst_PacketManager::memoryHeldBetweenRuns()
{
    QFETCH(QList<QByteArray>, runs);
    QFETCH(qsizetype, atMost);
    Feed feed;
    qsizetype most = 0;
    for (const QByteArray& run : std::as_const(runs)) {
        feed.manager.addData(run);
        // Sampled after each run, so a peak between runs is caught even when the last run empties
        // the buffer.
        most = std::max(most, feed.manager.heldBytes());
    }

    // QTEST reads the column with the type of its first argument, so the cast must match the int
    // column.
    QTEST(int(feed.packets.size()), "packets");
    QVERIFY2(feed.manager.heldBytes() <= atMost, qPrintable(QString::number(feed.manager.heldBytes())));
    QVERIFY2(most <= cPacketManager::MaxFrameLength, qPrintable(QString::number(most)));
}

void tst_PacketManager::garbageNeverRaisesMoreThanOneBox()
{
    // The fixed seed makes each execution use the same bytes, so a failure can be repeated.
    QRandomGenerator random(20240611);
    for (int round = 0; round < 200; ++round) {
        Feed feed;
        for (int r = 0; r < 20; ++r) {
            QByteArray run(int(random.bounded(1, 64)), Qt::Uninitialized);
            for (char& c : run)
                c = char(random.bounded(256));
            feed.manager.addData(run);
        }
        // At most one rather than exactly one, because random bytes could happen to form valid
        // lengths; the next check still ties each box to one report.
        QVERIFY(feed.ui.boxes.size() <= 1);
        QCOMPARE(feed.brokenReports, int(feed.ui.boxes.size()));
    }
}

// Runs without a GUI application. The moc include below is needed because the Q_OBJECT class is
// defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_PacketManager)
#include "tst_packetmanager.moc"
