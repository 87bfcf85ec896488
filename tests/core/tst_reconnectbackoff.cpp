#include "CoreFixture.h"

#include "core/cUserConnectThread.h"

#include <QTest>

#include <algorithm>
#include <map>

using namespace SAM_Message_Types;

namespace {

const QString Period = QStringLiteral("General/Waittime_between_rechecking_offline_users");

// A core whose contact retries run on a clock the test moves by hand.
struct BackoffFixture
{
    qint64 now = 0;
    CoreFixture f;
    cUserConnectThread* retries;

    explicit BackoffFixture(const std::function<void(const TestAppDir&)>& prepare = {}, quint64 seed = 7)
        : f(prepare), retries(f.core->getUserConnectThread())
    {
        retries->setClock([this] { return now; });
        retries->setJitterSeed(seed);
    }

    // Contacts c0 ... c<n-1> in users.config, read by the core at its start.
    static std::function<void(const TestAppDir&)> contacts(int n, const QString& period = QString())
    {
        return [n, period](const TestAppDir& dir) {
            QByteArray list;
            for (int i = 0; i < n; ++i)
                list += "Nick:\tc" + QByteArray::number(i) + "\nI2PDest:\t" + testDestination(i).toLatin1() + "\n";
            dir.writeFile(QStringLiteral("users.config"), list);
            if (!period.isEmpty())
                dir.setValue(Period, period);
        };
    }

    // The session is up (its round runs) and the own destination known; the bridge's record
    // is kept.
    void sessionUp()
    {
        emit f.bridge->SessionStatusRecived(OK, QStringLiteral("test"), QString());
        emit f.bridge->NamingReplyRecived(OK, QStringLiteral("ME"), testDestination(999));
    }

    cUser* contact(int seed) const { return f.core->getUserByI2PDestination(testDestination(seed)); }

    int connectsTo(int seed) const
    {
        const QByteArray wanted = "DESTINATION=" + testDestination(seed).toLatin1();
        return int(std::count_if(f.bridge->commands.cbegin(), f.bridge->commands.cend(), [&](const QByteArray& c) {
            return c.startsWith("STREAM CONNECT") && c.endsWith(wanted);
        }));
    }

    int connects() const
    {
        return int(std::count_if(f.bridge->commands.cbegin(), f.bridge->commands.cend(),
                                 [](const QByteArray& c) { return c.startsWith("STREAM CONNECT"); }));
    }

    // The router cannot reach the contact: its pending attempt fails.
    void fail(cUser* user)
    {
        QCOMPARE(user->getConnectionStatus(), TRYTOCONNECT);
        emit f.bridge->StreamStatusRecived(CANT_REACH_PEER, user->getI2PStreamID(), QString());
        QCOMPARE(user->getConnectionStatus(), OFFLINE);
    }

    qint64 due(int seed) const { return retries->nextAttemptAt(testDestination(seed)); }

    // The clock at `ms`, and the timer's work for then.
    void runAt(qint64 ms)
    {
        now = ms;
        retries->runDue();
    }
};

// The bounds of a wait of `nominal` ms with its jitter, no longer than `cap`.
bool withinJitter(qint64 wait, qint64 nominal, qint64 cap)
{
    const qint64 low = nominal * (100 - cUserConnectThread::JitterPercent) / 100;
    const qint64 high = std::min(nominal * (100 + cUserConnectThread::JitterPercent) / 100, cap);
    return wait >= low && wait <= high;
}

} // namespace

class tst_ReconnectBackoff : public QObject
{
    Q_OBJECT

private slots:
    void waitsDoubleUpToTheCap_data();
    void waitsDoubleUpToTheCap();
    void causesStartTheWaitsOver_data();
    void causesStartTheWaitsOver();
    void comingOnlineEndsTheAttempts_data();
    void comingOnlineEndsTheAttempts();
    void sessionBackTriesAtOnceAndStartsOver_data();
    void sessionBackTriesAtOnceAndStartsOver();
    void manyContactsComeDueSpread();
    void jitterFollowsTheSeed();
    void anHourOfAttempts();
    void dueWhileItsStreamIsPendingIsTriedWhenItEnds();
    void addedContactIsTriedAfterTheFirstWait();
};

void tst_ReconnectBackoff::waitsDoubleUpToTheCap_data()
{
    QTest::addColumn<QString>("setting"); // the reconnect period saved; empty: none
    QTest::addColumn<QList<int>>("waits"); // seconds between a failure and the next attempt
    QTest::addColumn<int>("capSeconds");
    QTest::newRow("default: 30 s first") << QString() << QList<int>{30, 60, 120, 240, 480, 600, 600, 600} << 600;
    QTest::newRow("below the minimum") << QStringLiteral("5000") << QList<int>{30, 60, 120, 240, 480, 600} << 600;
    QTest::newRow("2 minutes first") << QStringLiteral("120000") << QList<int>{120, 240, 480, 600, 600} << 600;
    QTest::newRow("10 minutes: no doubling") << QStringLiteral("600000") << QList<int>{600, 600, 600} << 600;
    QTest::newRow("30 minutes: the period is the cap") << QStringLiteral("1800000") << QList<int>{1800, 1800} << 1800;
}

// After the session's round each failed attempt doubles the contact's wait, within the
// jitter, never beyond the cap; the contact is not tried before its time, and is at it.
void tst_ReconnectBackoff::waitsDoubleUpToTheCap()
{
    QFETCH(QString, setting);
    QFETCH(QList<int>, waits);
    QFETCH(int, capSeconds);
    BackoffFixture b(BackoffFixture::contacts(1, setting));
    cUser* bob = b.contact(0);
    b.sessionUp(); // the round tries bob at once
    QCOMPARE(bob->getConnectionStatus(), TRYTOCONNECT);

    QSet<qint64> offsets;
    for (int i = 0; i < waits.size(); ++i) {
        b.now += 4000; // a failure takes the router a while
        b.fail(bob);
        const qint64 due = b.due(0);
        const qint64 nominal = qint64(waits.at(i)) * 1000;
        QVERIFY2(withinJitter(due - b.now, nominal, qint64(capSeconds) * 1000),
                 qPrintable(QStringLiteral("wait %1: %2 ms").arg(i + 1).arg(due - b.now)));
        offsets.insert(due - b.now - nominal);

        b.f.bridge->clear();
        b.runAt(due - cUserConnectThread::BatchMs - 1);
        QCOMPARE(b.connects(), 0);
        b.runAt(due);
        QCOMPARE(b.connectsTo(0), 1);
    }
    QVERIFY(offsets.size() > 1); // the jitter varies the waits
}

void tst_ReconnectBackoff::causesStartTheWaitsOver_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<bool>("atOnce"); // tried without waiting, or after the first wait
    QTest::newRow("a message typed to it") << QStringLiteral("message") << true;
    QTest::newRow("the user opens its chat") << QStringLiteral("chat opened") << true;
    QTest::newRow("it offers a file") << QStringLiteral("file offer") << false;
    QTest::newRow("it opens a stream that stays silent") << QStringLiteral("silent stream") << false;
}

void tst_ReconnectBackoff::causesStartTheWaitsOver()
{
    QFETCH(QString, cause);
    QFETCH(bool, atOnce);
    BackoffFixture b(BackoffFixture::contacts(1));
    cUser* bob = b.contact(0);
    b.sessionUp();
    // Four failures later bob waits 8 minutes.
    for (int i = 0; i < 4; ++i) {
        b.fail(bob);
        b.runAt(b.due(0));
    }
    b.fail(bob);
    QCOMPARE(b.retries->nextWait(testDestination(0)), 600000);
    const qint64 longWait = b.due(0) - b.now;
    QVERIFY(longWait >= 480000 * 8 / 10);
    b.f.bridge->clear();

    b.now += 10000;
    if (cause == QLatin1String("message")) {
        bob->sendChatMessage(QStringLiteral("are you there?"));
        QCOMPARE(bob->getUnsendedMessages().size(), 1);
    } else if (cause == QLatin1String("chat opened")) {
        b.f.core->tryContactSoon(testDestination(0));
    } else if (cause == QLatin1String("file offer")) {
        emit b.f.bridge->StreamConnectedRecived(testDestination(0), -1);
        emit b.f.bridge->StreamDataRecived(-1, QString(), "CHATSYSTEMFILETRANSFER\t0.1\n5\nhello.txt");
    } else {
        emit b.f.bridge->StreamConnectedRecived(testDestination(0), -1);
    }

    if (atOnce) {
        // At the next turn of the event loop, with the clock where it is.
        QTRY_COMPARE(b.connectsTo(0), 1);
        b.now += 4000;
        b.fail(bob);
    } else {
        QTest::qWait(50);
        QCOMPARE(b.connectsTo(0), 0);
    }
    // Either way the next try comes after the first wait, not the long one.
    QVERIFY2(withinJitter(b.due(0) - b.now, 30000, 600000), qPrintable(QString::number(b.due(0) - b.now)));
    QCOMPARE(b.retries->nextWait(testDestination(0)), 60000);
}

void tst_ReconnectBackoff::comingOnlineEndsTheAttempts_data()
{
    QTest::addColumn<bool>("peerOpens"); // its own chat stream, or our attempt answered
    QTest::newRow("its chat stream arrives") << true;
    QTest::newRow("our attempt gets through") << false;
}

// A contact online is not tried, however long; when its stream ends the waits start with the
// first one again.
void tst_ReconnectBackoff::comingOnlineEndsTheAttempts()
{
    QFETCH(bool, peerOpens);
    BackoffFixture b(BackoffFixture::contacts(1));
    cUser* bob = b.contact(0);
    b.sessionUp();
    for (int i = 0; i < 3; ++i) {
        b.fail(bob);
        b.runAt(b.due(0));
    }
    qint32 id = -1;
    if (peerOpens) {
        b.fail(bob);
        b.f.connectIncoming(testDestination(0), id);
    } else {
        id = bob->getI2PStreamID();
        emit b.f.bridge->StreamStatusRecived(OK, id, QString());
        emit b.f.bridge->StreamDataRecived(id, QString(), "CHATSYSTEM\t0.2\n");
    }
    QCOMPARE(bob->getConnectionStatus(), ONLINE);
    QCOMPARE(b.due(0), qint64(-1));

    b.f.bridge->clear();
    for (int hour = 1; hour <= 3; ++hour)
        b.runAt(b.now + 3600000);
    QCOMPARE(b.connects(), 0);

    emit b.f.bridge->StreamClosedRecived(OK, id, QString());
    QCOMPARE(bob->getConnectionStatus(), OFFLINE);
    QVERIFY2(withinJitter(b.due(0) - b.now, 30000, 600000), qPrintable(QString::number(b.due(0) - b.now)));
}

void tst_ReconnectBackoff::sessionBackTriesAtOnceAndStartsOver_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("router restarted") << QStringLiteral("bridge lost");
    QTest::newRow("session refused, then up") << QStringLiteral("refused");
    QTest::newRow("offline, then back") << QStringLiteral("offline");
}

// The session's round comes whatever the contacts' waits were, and they start over after it:
// whoever comes online second finds the other at once.
void tst_ReconnectBackoff::sessionBackTriesAtOnceAndStartsOver()
{
    QFETCH(QString, how);
    BackoffFixture b(BackoffFixture::contacts(2));
    b.sessionUp();
    for (int i = 0; i < 5; ++i) {
        b.fail(b.contact(0));
        b.fail(b.contact(1));
        b.runAt(std::max(b.due(0), b.due(1)));
    }
    b.fail(b.contact(0));
    b.fail(b.contact(1));
    QCOMPARE(b.retries->nextWait(testDestination(0)), 600000);

    b.now += 1000;
    if (how == QLatin1String("bridge lost")) {
        emit b.f.bridge->BridgeLost(QStringLiteral("SAM bridge connection lost"));
    } else if (how == QLatin1String("refused")) {
        emit b.f.bridge->BridgeLost(QStringLiteral("SAM bridge connection lost"));
        emit b.f.bridge->SessionStatusRecived(I2P_ERROR, QString(), QStringLiteral("duplicate destination"));
    } else {
        b.f.core->setOnlineStatus(USEROFFLINE);
        b.f.core->setOnlineStatus(USERTRYTOCONNECT);
    }
    // Nothing is tried while there is no session.
    b.f.bridge->clear();
    b.runAt(b.now + 3600000);
    QCOMPARE(b.connects(), 0);

    emit b.f.bridge->SessionStatusRecived(OK, QStringLiteral("test"), QString());
    QCOMPARE(b.connectsTo(0), 1);
    QCOMPARE(b.connectsTo(1), 1);
    b.fail(b.contact(0));
    QVERIFY2(withinJitter(b.due(0) - b.now, 30000, 600000), qPrintable(QString::number(b.due(0) - b.now)));
}

// A thousand contacts failed in one round do not come due at one tick: their first waits
// spread over the jitter's range, and each wake-up tries only the ones due by then.
void tst_ReconnectBackoff::manyContactsComeDueSpread()
{
    const int contacts = 1000;
    BackoffFixture b(BackoffFixture::contacts(contacts));
    b.sessionUp();
    QCOMPARE(b.connects(), contacts);
    for (int i = 0; i < contacts; ++i)
        b.fail(b.contact(i));

    std::map<qint64, int> perSecond;
    int dueBy30s = 0;
    for (int i = 0; i < contacts; ++i) {
        const qint64 due = b.due(i);
        QVERIFY2(withinJitter(due, 30000, 600000), qPrintable(QString::number(due)));
        ++perSecond[due / 1000];
        if (due <= 30000 + cUserConnectThread::BatchMs)
            ++dueBy30s;
    }
    // 24 s to 36 s: thirteen whole seconds, each with its share, none with a crowd.
    QVERIFY2(perSecond.size() >= 12, qPrintable(QString::number(perSecond.size())));
    for (const auto& [second, count] : perSecond)
        QVERIFY2(count <= contacts * 15 / 100, qPrintable(QStringLiteral("%1 s: %2").arg(second).arg(count)));

    b.f.bridge->clear();
    b.runAt(30000);
    QCOMPARE(b.connects(), dueBy30s);
    QVERIFY(dueBy30s > contacts / 4 && dueBy30s < contacts * 3 / 4);
}

// The same seed gives the same waits (a test can be run again), another seed others.
void tst_ReconnectBackoff::jitterFollowsTheSeed()
{
    const int contacts = 20;
    auto waits = [&](quint64 seed) {
        BackoffFixture b(BackoffFixture::contacts(contacts), seed);
        b.sessionUp();
        QList<qint64> due;
        for (int i = 0; i < contacts; ++i) {
            b.fail(b.contact(i));
            due.append(b.due(i));
        }
        return due;
    };
    const QList<qint64> first = waits(1);
    QCOMPARE(waits(1), first);
    QVERIFY(waits(2) != first);
}

// An hour with every contact unreachable, the clock moving a second at a time: about ten
// attempts per contact (0, 30 s, 1.5, 3.5, 7.5, 15.5 min, then every 10 min), where a fixed
// 30 s period made 120.
void tst_ReconnectBackoff::anHourOfAttempts()
{
    const int contacts = 100;
    BackoffFixture b(BackoffFixture::contacts(contacts));
    b.sessionUp();
    auto failPending = [&] {
        for (int i = 0; i < contacts; ++i)
            if (b.contact(i)->getConnectionStatus() == TRYTOCONNECT)
                b.fail(b.contact(i));
    };
    failPending();
    while (b.now < 3600000 - 1000) {
        b.runAt(b.now + 1000);
        failPending();
    }
    for (int i = 0; i < contacts; ++i) {
        const int attempts = b.connectsTo(i);
        QVERIFY2(attempts >= 10 && attempts <= 11, qPrintable(QStringLiteral("c%1: %2").arg(i).arg(attempts)));
    }
}

// A contact due while a stream it opened is not identified yet waits for that stream; when
// the stream ends without becoming its chat, the contact is tried.
void tst_ReconnectBackoff::dueWhileItsStreamIsPendingIsTriedWhenItEnds()
{
    BackoffFixture b(BackoffFixture::contacts(1));
    cUser* bob = b.contact(0);
    b.sessionUp();
    b.fail(bob);
    emit b.f.bridge->StreamConnectedRecived(testDestination(0), -1);
    b.f.bridge->clear();

    b.runAt(b.due(0));
    QCOMPARE(b.connects(), 0);
    QCOMPARE(bob->getConnectionStatus(), OFFLINE);

    emit b.f.bridge->StreamClosedRecived(OK, -1, QString());
    QTRY_COMPARE(b.connectsTo(0), 1);
    QCOMPARE(bob->getConnectionStatus(), TRYTOCONNECT);
}

// A contact added while online is tried like one that has just gone offline, not only at the
// next session.
void tst_ReconnectBackoff::addedContactIsTriedAfterTheFirstWait()
{
    BackoffFixture b;
    b.sessionUp();
    b.now = 5000;
    cUser* bob = b.f.addContact(1);
    QVERIFY2(withinJitter(b.due(1) - b.now, 30000, 600000), qPrintable(QString::number(b.due(1) - b.now)));
    b.runAt(b.due(1));
    QCOMPARE(b.connectsTo(1), 1);
    QCOMPARE(bob->getConnectionStatus(), TRYTOCONNECT);
}

QTEST_GUILESS_MAIN(tst_ReconnectBackoff)
#include "tst_reconnectbackoff.moc"
