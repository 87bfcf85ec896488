/*
 * Checks the arithmetic behind the displayed transfer figures with tables of inputs and expected
 * results. The SizeText functions turn byte counts, speeds and durations into text, and the rows
 * sit mostly at unit boundaries and rounding edges. TransferRate is fed time and byte-count
 * samples and must give an average speed and the time left, or no value while either is unknown.
 * Times are passed in as numbers, so nothing here waits for a clock.
 */
#include "base/SizeText.h"
#include "filetransfer/TransferRate.h"

#include <QTest>

#include <limits>

// The figures the transfer windows, the offer question and the chat lines show.
class tst_TransferFigures : public QObject
{
    Q_OBJECT

private slots:
    void sizes_data();
    void sizes();
    void exactSizes_data();
    void exactSizes();
    void durations_data();
    void durations();
    void speedIsAveragedOverSeconds_data();
    void speedIsAveragedOverSeconds();
    void samplesStayBounded();
};

// Units go by 1024 with one rounded decimal, while counts below 1024 stay whole bytes: 2500 / 1024
// is 2.44, shown as 2.4 KiB.
void tst_TransferFigures::sizes_data()
{
    QTest::addColumn<quint64>("size");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << quint64(0) << "0 bytes";
    QTest::newRow("1") << quint64(1) << "1 byte";
    QTest::newRow("1023") << quint64(1023) << "1023 bytes";
    QTest::newRow("1024") << quint64(1024) << "1.0 KiB";
    QTest::newRow("1536") << quint64(1536) << "1.5 KiB";
    QTest::newRow("2500") << quint64(2500) << "2.4 KiB";
    // Rounds to 1024.0 KiB: shown in the next unit instead.
    QTest::newRow("1 MiB - 1") << quint64(1024 * 1024 - 1) << "1.0 MiB";
    QTest::newRow("5242880 (the issue's file)") << quint64(5242880) << "5.0 MiB";
    QTest::newRow("4 GiB - 1") << (quint64(4) << 30) - 1 << "4.0 GiB";
    QTest::newRow("4 GiB + 512 MiB") << (quint64(9) << 29) << "4.5 GiB";
    QTest::newRow("1 TiB: GiB is the largest unit") << (quint64(1) << 40) << "1024.0 GiB";
    // 2^64 - 1 bytes divided by 2^30 rounds to 2^34, so the full range of the type must format
    // without overflow.
    QTest::newRow("largest size") << std::numeric_limits<quint64>::max() << "17179869184.0 GiB";
}

void tst_TransferFigures::sizes()
{
    QFETCH(quint64, size);
    QFETCH(QString, text);
    QCOMPARE(SizeText::bytes(size), text);
    // A speed is the same text with "/s" added, so each size row checks both functions.
    QCOMPARE(SizeText::speed(size), text + "/s");
}

void tst_TransferFigures::exactSizes_data()
{
    QTest::addColumn<quint64>("size");
    QTest::addColumn<QString>("text");
    QTest::newRow("1000: exact already") << quint64(1000) << "1000 bytes";
    QTest::newRow("5242880") << quint64(5242880) << "5.0 MiB (5242880 bytes)";
    // 2^32 + 1 needs more than 32 bits, and the bracketed count shows the one byte that the
    // rounded figure hides.
    QTest::newRow("over 4 GiB") << quint64(4294967297) << "4.0 GiB (4294967297 bytes)";
}

void tst_TransferFigures::exactSizes()
{
    QFETCH(quint64, size);
    QFETCH(QString, text);
    QCOMPARE(SizeText::bytesExact(size), text);
}

void tst_TransferFigures::durations_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << qint64(0) << "0 s";
    QTest::newRow("59") << qint64(59) << "59 s";
    // The smaller unit is padded to two digits once a larger one stands before it.
    QTest::newRow("60") << qint64(60) << "1 min 00 s";
    QTest::newRow("65") << qint64(65) << "1 min 05 s";
    QTest::newRow("3599") << qint64(3599) << "59 min 59 s";
    // From one hour on, seconds are no longer shown.
    QTest::newRow("3600") << qint64(3600) << "1 h 00 min";
    // Never less than is left.
    QTest::newRow("3601: minutes rounded up") << qint64(3601) << "1 h 01 min";
    QTest::newRow("99 h") << qint64(99 * 3600) << "99 h 00 min";
    // One second past the limit of 99 h, which itself is still written out in the row above.
    QTest::newRow("beyond 99 h") << qint64(99 * 3600 + 1) << "more than 99 h";
    // A negative duration is shown as zero.
    QTest::newRow("negative") << qint64(-5) << "0 s";
}

void tst_TransferFigures::durations()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(SizeText::duration(seconds), text);
}

void tst_TransferFigures::speedIsAveragedOverSeconds_data()
{
    // Samples "ms:bytes"; what the figures are after the last one (-1: not known).
    QTest::addColumn<quint64>("total");
    QTest::addColumn<QStringList>("samples");
    // Bytes gained over the measured period. In "burst after a stall" 10000 bytes in 5 s give
    // 2000; in "old samples drop out" the period runs from 1000 to 6000 ms, so 5000 bytes in 5 s
    // give 1000.
    QTest::addColumn<qint64>("speed");
    // Remaining bytes divided by the speed, rounded up. The burst row has 90000 left at 2000 per
    // second, so 45; the row with total 10001 has 9001 left at 1000, so 10 and not 9.
    QTest::addColumn<qint64>("secondsLeft");
    QTest::newRow("one sample: nothing known") << quint64(10000) << QStringList{"0:0"} << qint64(-1) << qint64(-1);
    QTest::newRow("under a second: nothing known")
        << quint64(10000) << QStringList{"0:0", "999:5000"} << qint64(-1) << qint64(-1);
    QTest::newRow("steady 1000 bytes/s")
        << quint64(10000) << QStringList{"0:0", "1000:1000", "2000:2000"} << qint64(1000) << qint64(8);
    QTest::newRow("time left rounded up")
        << quint64(10001) << QStringList{"0:0", "1000:1000"} << qint64(1000) << qint64(10);
    // A burst after a pause: the average over the last five seconds, not the last second.
    QTest::newRow("burst after a stall")
        << quint64(100000)
        << QStringList{"0:0", "1000:0", "2000:0", "3000:0", "4000:0", "5000:10000"} << qint64(2000) << qint64(45);
    // Only the last five seconds count: an old fast start is forgotten.
    QTest::newRow("old samples drop out")
        << quint64(1000000)
        << QStringList{"0:0", "1000:500000", "2000:500000", "3000:500000", "4000:500000", "5000:500000",
                       "6000:505000"}
        << qint64(1000) << qint64(495);
    // A speed of 0 is a known figure, but no time left can be derived from it while bytes remain.
    QTest::newRow("stalled: speed 0, time left unknown")
        << quint64(10000) << QStringList{"0:500", "1000:500", "2000:500"} << qint64(0) << qint64(-1);
    QTest::newRow("all done") << quint64(3000) << QStringList{"0:0", "1000:3000"} << qint64(3000) << qint64(0);
    // The send starts over at 0 when accepted: measuring starts over with it.
    QTest::newRow("count goes back")
        << quint64(10000) << QStringList{"0:0", "1000:4000", "2000:0", "2500:500"} << qint64(-1) << qint64(-1);
    // The count of 1000 replaces the 500 given for the same moment, leaving 9000 bytes at 1000 per
    // second.
    QTest::newRow("same moment twice: the later count")
        << quint64(10000) << QStringList{"0:0", "1000:500", "1000:1000"} << qint64(1000) << qint64(9);
}

// In the test data -1 stands for an empty optional, so presence is compared first and the value is
// read just where one is expected.
void tst_TransferFigures::speedIsAveragedOverSeconds()
{
    QFETCH(quint64, total);
    QFETCH(QStringList, samples);
    QFETCH(qint64, speed);
    QFETCH(qint64, secondsLeft);
    TransferRate rate(total);
    for (const QString& s : samples)
        rate.sample(s.section(':', 0, 0).toLongLong(), s.section(':', 1).toULongLong());
    QCOMPARE(rate.bytesPerSecond().has_value(), speed >= 0);
    if (speed >= 0)
        QCOMPARE(qint64(*rate.bytesPerSecond()), speed);
    QCOMPARE(rate.secondsLeft().has_value(), secondsLeft >= 0);
    if (secondsLeft >= 0)
        QCOMPARE(*rate.secondsLeft(), secondsLeft);
}

// Memory must stay bounded both over a long transfer and under very dense samples, without
// spoiling the average.
void tst_TransferFigures::samplesStayBounded()
{
    // A day of samples, one a second, and a burst of many at once.
    TransferRate rate(quint64(1) << 40);
    // 86400 samples, each adding 4096 bytes after one second, so the average must be exactly 4096.
    for (qint64 s = 0; s < 24 * 3600; ++s)
        rate.sample(s * 1000, quint64(s) * 4096);
    QVERIFY(rate.sampleCount() <= TransferRate::MaxSamples);
    QCOMPARE(*rate.bytesPerSecond(), quint64(4096));
    // 1000 bytes/s in samples a millisecond apart: still averaged over the whole period.
    for (int i = 1; i <= 100000; ++i)
        rate.sample(24 * 3600 * 1000 + i, quint64(24 * 3600) * 4096 + quint64(i));
    QVERIFY(rate.sampleCount() <= TransferRate::MaxSamples);
    QCOMPARE(*rate.bytesPerSecond(), quint64(1000));
}

// Needs no application object, since the tests are plain calculations without events.
QTEST_APPLESS_MAIN(tst_TransferFigures)
#include "tst_transferfigures.moc"
