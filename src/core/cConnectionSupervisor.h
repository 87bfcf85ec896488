#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class cCore;
class cSamTransport;
class cUserConnectThread;

// Keeps the client on the network without flooding it, beside the core:
// - the bridge: a lost connection or a refused session is tried again after 1 s, 2 s, 4 s ...
//   at most BridgeRetryMaxMs; the status text says why the client is not online and counts
//   down to the next try, and from the bridge's greeting until the session is created it
//   counts the seconds of the wait;
// - the contacts: when a session is up every offline contact is tried at once, then each on
//   its own back-off (cUserConnectThread, owned here). Contacts are tried only while a
//   session is up.
//
// The core tells it what happened (the calls below, in its reply handlers) and keeps the
// streams and the user's state; the supervisor only connects to the bridge and leaves a
// refused session. It reads the core's state and points to the core and the transport,
// which outlive it.
class cConnectionSupervisor : public QObject
{
    Q_OBJECT

public:
    static constexpr int BridgeRetryFirstMs = 1000;
    static constexpr int BridgeRetryMaxMs = 60000;

    // Reads the bridge's address (for the texts) and the reconnect period from the settings.
    cConnectionSupervisor(cCore& core, cSamTransport& bridge, const QString& appDirectory);
    ~cConnectionSupervisor() override;

    // Why the core is not online, in plain words; empty while online and after Offline.
    QString statusText() const { return text; }
    cUserConnectThread* contactRetries() const { return retries; }

    // The bridge answered our greeting; the session follows.
    void bridgeGreeted();
    // The session is up: the status text empties, the bridge's back-off starts over, and the
    // contacts are tried (all of them now, then each on its back-off).
    void sessionCreated();
    // The router refused the session (a router that has just restarted refuses our name for
    // a few seconds): we leave the bridge and try again.
    void sessionRefused(const QString& message);
    // The bridge went away or never answered; the core has taken everything offline.
    void bridgeLost(const QString& reason);
    // The user chose Offline: nothing is tried any more, the status text empties.
    void userWentOffline();
    // The user chose TryToConnect after Offline: connect now, the back-off from the start.
    void userConnects();

signals:
    void statusTextChanged();

private:
    void scheduleBridgeRetry(const QString& why);
    void retryBridge();
    void showRetryCountdown();
    void showSessionWait();
    void setStatusText(const QString& newText);

    cCore& core;
    cSamTransport& bridge;
    cUserConnectThread* retries = nullptr; // owned
    QTimer bridgeRetry;
    QTimer retryCountdown; // ticks the seconds in the status text
    int bridgeRetryDelayMs = BridgeRetryFirstMs;
    QString retryReason;
    QString text;
    QString bridgeAddress;     // "host:port", as the transport was made
    bool sessionWasUp = false; // since the last connect
    QElapsedTimer sessionWait;  // since the bridge's greeting
    QTimer sessionWaitTicker;   // ticks the seconds of that wait in the status text
};
