/*
 * Drives reconnecting with one single-shot retry timer and two one-second tickers that only
 * refresh the status text. A greeting starts the wait for the session, and a created session
 * resets the back-off and starts the contact retries. A refusal or a lost bridge ends in
 * scheduleBridgeRetry(), whose timeout calls doConnect() again. These paths share one status text,
 * so a handler that ends a wait stops its ticker, which would otherwise overwrite the new text.
 */
#include "core/cConnectionSupervisor.h"

#include "base/AppConfig.h"
#include "core/cCore.h"
#include "core/cUserConnectThread.h"
#include "sam/cSamTransport.h"

#include <algorithm>

cConnectionSupervisor::cConnectionSupervisor(cCore& core, cSamTransport& bridge, const QString& appDirectory)
    : core(core), bridge(bridge)
{
    // As the transport reads them, once: for the status text and the log.
    bridgeAddress = AppConfig::readText(appDirectory, AppConfig::Network::SamHost) + QLatin1Char(':') +
                    AppConfig::readText(appDirectory, AppConfig::Network::SamPort);
    bridgeRetry.setSingleShot(true);
    // The status text counts the seconds down from the interval it shows.
    bridgeRetry.setTimerType(Qt::PreciseTimer);
    connect(&bridgeRetry, &QTimer::timeout, this, &cConnectionSupervisor::retryBridge);
    retryCountdown.setInterval(1000);
    connect(&retryCountdown, &QTimer::timeout, this, &cConnectionSupervisor::showRetryCountdown);
    sessionWaitTicker.setInterval(1000);
    connect(&sessionWaitTicker, &QTimer::timeout, this, &cConnectionSupervisor::showSessionWait);

    retries = new cUserConnectThread(&core, AppConfig::readInt(appDirectory, AppConfig::General::ReconnectPeriod));
}

cConnectionSupervisor::~cConnectionSupervisor()
{
    delete retries;
}

void cConnectionSupervisor::bridgeGreeted()
{
    // The session follows; a router builds its tunnels first, which takes i2pd some 20 s.
    sessionWait.start();
    sessionWaitTicker.start();
    showSessionWait();
}

void cConnectionSupervisor::showSessionWait()
{
    // Whole seconds, rounded down: 2600 ms shows 2 s, and the first second shows no number.
    const qint64 seconds = sessionWait.elapsed() / 1000;
    const QString waiting = QStringLiteral("Waiting for the router to create the session\u2026");
    setStatusText(seconds < 1 ? waiting : waiting + QStringLiteral(" (%1 s)").arg(seconds));
}

void cConnectionSupervisor::sessionCreated()
{
    sessionWaitTicker.stop();
    sessionWasUp = true;
    bridgeRetryDelayMs = BridgeRetryFirstMs;
    bridgeRetry.stop();
    retryCountdown.stop();
    setStatusText(QString());
    retries->start();
    // Try the contacts now, not one reconnect period later: at start-up, so whoever comes
    // online second finds the other at once, and when the session is back, as they were
    // online a moment ago.
    retries->update();
}

void cConnectionSupervisor::sessionRefused(const QString& message)
{
    sessionWaitTicker.stop();
    bridge.doDisconnect();
    scheduleBridgeRetry(QStringLiteral("The router refused the session: ") +
                        (message.isEmpty() ? QStringLiteral("no reason given") : message));
}

void cConnectionSupervisor::bridgeLost(const QString& reason)
{
    sessionWaitTicker.stop();
    retries->stop();
    // The two-argument arg() fills both places in one pass, so a "%1" inside the reason stays as
    // it is.
    core.log(QStringLiteral("<-- SAM bridge at %1: %2 -->\n").arg(bridgeAddress, reason));
    const QString why = sessionWasUp ? QStringLiteral("The connection to the I2P router at %1 was lost")
                                     : QStringLiteral("No I2P router answers at %1");
    // Cleared after the text is chosen: the first loss reads "was lost", and failed retries after
    // it read "No I2P router answers".
    sessionWasUp = false;
    scheduleBridgeRetry(why.arg(bridgeAddress));
}

void cConnectionSupervisor::userWentOffline()
{
    bridgeRetry.stop();
    retryCountdown.stop();
    sessionWaitTicker.stop();
    setStatusText(QString());
    retries->stop();
}

void cConnectionSupervisor::userConnects()
{
    // A choice made by the user does not inherit a wait that had grown to 60000 ms.
    bridgeRetryDelayMs = BridgeRetryFirstMs;
    bridge.doConnect();
}

void cConnectionSupervisor::scheduleBridgeRetry(const QString& why)
{
    retryReason = why;
    // Started with the current delay, which is doubled only afterwards: 1000, 2000, 4000 ... 32000
    // ms, then 60000 instead of 64000.
    bridgeRetry.start(bridgeRetryDelayMs);
    bridgeRetryDelayMs = std::min(bridgeRetryDelayMs * 2, BridgeRetryMaxMs);
    retryCountdown.start();
    showRetryCountdown();
}

void cConnectionSupervisor::showRetryCountdown()
{
    if (!bridgeRetry.isActive())
        return;
    // Rounded up, so the count starts at the full interval and does not show 0 early: 2001 ms left
    // gives 3000 / 1000 = 3 s, 2000 ms gives 2999 / 1000 = 2 s.
    const int seconds = (std::max(bridgeRetry.remainingTime(), 0) + 999) / 1000;
    setStatusText(retryReason + QStringLiteral(" \u2014 trying again in %1 s").arg(seconds));
}

void cConnectionSupervisor::retryBridge()
{
    retryCountdown.stop();
    if (core.getOnlineStatus() == USEROFFLINE)
        return;
    setStatusText(QStringLiteral("Connecting to the I2P router at %1 \u2026").arg(bridgeAddress));
    bridge.doConnect();
}

void cConnectionSupervisor::setStatusText(const QString& newText)
{
    if (newText == text)
        return;
    text = newText;
    emit statusTextChanged();
}
