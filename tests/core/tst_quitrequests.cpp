#include "base/QuitRequests.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

// Each case leaves the signals as it found them: a second SIGTERM must not end the test run.
class tst_QuitRequests : public QObject
{
    Q_OBJECT

private slots:
    void signalArrivesThroughTheEventLoop_data();
    void signalArrivesThroughTheEventLoop();
    void quitEventIsAnEndRequest();
    void ignoredSignalStaysIgnored();
    void formerHandlerComesBack();
};

namespace {

void (*handlerOf(int signalNumber))(int)
{
    struct sigaction now {};
    ::sigaction(signalNumber, nullptr, &now);
    return now.sa_handler;
}

} // namespace

void tst_QuitRequests::signalArrivesThroughTheEventLoop_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("why");
    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM");
    QTest::newRow("SIGINT") << int(SIGINT) << QStringLiteral("SIGINT");
}

void tst_QuitRequests::signalArrivesThroughTheEventLoop()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, why);
    QuitRequests requests;
    QVERIFY(requests.signalsHandled());
    QSignalSpy requested(&requests, &QuitRequests::requested);

    QCOMPARE(::raise(signalNumber), 0);
    // Nothing from inside the handler: only the event loop hears of it.
    QCOMPARE(requested.count(), 0);
    QTRY_COMPARE(requested.count(), 1);
    QCOMPARE(requested.first().first().toString(), why);
    // Used once: the same signal again would end the process as before.
    QVERIFY(handlerOf(signalNumber) == SIG_DFL);
}

void tst_QuitRequests::quitEventIsAnEndRequest()
{
    QuitRequests requests;
    QSignalSpy requested(&requests, &QuitRequests::requested);
    QEvent quit(QEvent::Quit);
    // Taken by the requests: no window gets the chance to refuse it.
    QVERIFY(QCoreApplication::sendEvent(QCoreApplication::instance(), &quit));
    QCOMPARE(requested.count(), 1);
    QCOMPARE(requested.first().first().toString(), QStringLiteral("a quit request of the session"));
    // Other objects' events pass.
    QObject other;
    QEvent alsoQuit(QEvent::Quit);
    QCoreApplication::sendEvent(&other, &alsoQuit);
    QCOMPARE(requested.count(), 1);
}

void tst_QuitRequests::ignoredSignalStaysIgnored()
{
    // As under nohup, or for a background job of a shell without job control.
    const auto formerInt = std::signal(SIGINT, SIG_IGN);
    const auto formerTerm = handlerOf(SIGTERM);
    {
        QuitRequests requests;
        QVERIFY(handlerOf(SIGINT) == SIG_IGN);
        QVERIFY(handlerOf(SIGTERM) != formerTerm);
    }
    QVERIFY(handlerOf(SIGINT) == SIG_IGN);
    std::signal(SIGINT, formerInt);
}

void tst_QuitRequests::formerHandlerComesBack()
{
    // QtTest has handlers of its own for both.
    const auto formerTerm = handlerOf(SIGTERM);
    const auto formerInt = handlerOf(SIGINT);
    {
        QuitRequests requests;
        QVERIFY(handlerOf(SIGTERM) != formerTerm);
        QVERIFY(handlerOf(SIGINT) != formerInt);
    }
    QVERIFY(handlerOf(SIGTERM) == formerTerm);
    QVERIFY(handlerOf(SIGINT) == formerInt);
    // And another object can take them over again.
    QuitRequests again;
    QVERIFY(again.signalsHandled());
    QVERIFY(handlerOf(SIGTERM) != formerTerm);
}

QTEST_GUILESS_MAIN(tst_QuitRequests)
#include "tst_quitrequests.moc"
