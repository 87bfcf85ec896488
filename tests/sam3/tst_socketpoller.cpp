#include "sam/cSocketPoller.h"

#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

#include <array>

class tst_SocketPoller : public QObject
{
    Q_OBJECT

private slots:
    void reportsReadinessUntilUnwatched();
    void reusedDescriptorGetsNoStaleReadiness_data();
    void reusedDescriptorGetsNoStaleReadiness();
};

namespace {

std::array<int, 2> socketPair()
{
    std::array<int, 2> ends{-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends.data()) != 0)
        qFatal("socketpair failed");
    return ends;
}

} // namespace

void tst_SocketPoller::reportsReadinessUntilUnwatched()
{
    cSocketPoller poller;
    const auto ends = socketPair();
    QList<int> seen;
    QVERIFY(poller.watch(ends[0], cSocketPoller::Read, [&](int ready) {
        seen.append(ready);
        char byte;
        if (ready & cSocketPoller::Read)
            QCOMPARE(::read(ends[0], &byte, 1), 1);
    }));
    QCOMPARE(::write(ends[1], "x", 1), 1);
    QTRY_COMPARE(seen, QList<int>{cSocketPoller::Read});

    QVERIFY(poller.setInterests(ends[0], cSocketPoller::Read | cSocketPoller::Write));
    QTRY_VERIFY(seen.last() == cSocketPoller::Write);
    QVERIFY(poller.setInterests(ends[0], cSocketPoller::Read));
    seen.clear();
    QTest::qWait(20);
    QVERIFY(seen.isEmpty());

    poller.unwatch(ends[0]);
    const qsizetype before = seen.size();
    QCOMPARE(::write(ends[1], "y", 1), 1);
    QTest::qWait(50);
    QCOMPARE(seen.size(), before);
    ::close(ends[0]);
    ::close(ends[1]);
}

// Two sockets ready in one pass; whichever handler runs first closes the other and opens a
// socket that takes its descriptor number. The readiness already collected for the closed
// socket must not reach the new one, which has nothing to read.
void tst_SocketPoller::reusedDescriptorGetsNoStaleReadiness_data()
{
    QTest::addColumn<bool>("forget"); // dropped as about to close, leaving the set to the kernel
    QTest::newRow("unwatched, then closed") << false;
    QTest::newRow("forgotten, then closed") << true;
}

void tst_SocketPoller::reusedDescriptorGetsNoStaleReadiness()
{
    QFETCH(bool, forget);
    cSocketPoller poller;
    std::array<std::array<int, 2>, 2> pairs{socketPair(), socketPair()};
    int handled = 0;
    int staleCalls = 0;
    std::array<int, 2> fresh{-1, -1};
    for (int i = 0; i < 2; ++i) {
        QVERIFY(poller.watch(pairs[i][0], cSocketPoller::Read, [&, i](int) {
            ++handled;
            poller.unwatch(pairs[i][0]); // done with this one
            const int other = pairs[1 - i][0];
            if (forget)
                poller.forgetClosing(other);
            else
                poller.unwatch(other);
            ::close(other);
            fresh = socketPair();
            QCOMPARE(fresh[0], other);
            QVERIFY(poller.watch(fresh[0], cSocketPoller::Read, [&](int) {
                ++staleCalls;
                char byte;
                QCOMPARE(::read(fresh[0], &byte, 1), 1);
            }));
        }));
        QCOMPARE(::write(pairs[i][1], "x", 1), 1);
    }
    QTRY_COMPARE(handled, 1);
    QTest::qWait(50);
    QCOMPARE(handled, 1);
    QCOMPARE(staleCalls, 0);
    // The new socket itself is watched: data for it does arrive.
    QCOMPARE(::write(fresh[1], "z", 1), 1);
    QTRY_COMPARE(staleCalls, 1);
}

QTEST_GUILESS_MAIN(tst_SocketPoller)
#include "tst_socketpoller.moc"
