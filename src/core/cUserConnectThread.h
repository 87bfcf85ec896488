#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

class cCore;

// Retries offline contacts: at every tick, opens a chat stream to each contact whose
// stream is OFFLINE and that has no attempt or unidentified incoming stream pending.
//
// Where every stream is a connection of its own (SAM 3.1), at most MaxPendingConnects of our
// connects wait at once: a round over a thousand offline contacts must not open a thousand
// sockets and look-ups at the router together. The rest of the round waits here and starts
// as earlier connects end (connectEnded()); every contact is still tried once per round.
class cUserConnectThread : public QObject
{
    Q_OBJECT

public:
    // The settings dialog's lowest period; anything below it (0 for a non-numeric setting)
    // would make the timer fire continuously.
    static constexpr int MinimumInterval = 30000;
    static constexpr int MaxPendingConnects = 64;

    cUserConnectThread(cCore* core, int interval);

    void start(); // a running timer starts over
    void stop();  // also drops what the current round has not started yet
    int getInterval() const { return interval; }
    bool isActive() const { return timer.isActive(); }
    // Contacts of the current round that wait for a free connect.
    int waitingInRound() const { return int(waiting.size()); }

public slots:
    void update();
    // One of our connects has ended (answered, failed or closed): the round may go on.
    void connectEnded();

private:
    void startWaiting();

    cCore* core;
    QTimer timer;
    int interval;
    QStringList waiting; // destinations of this round not tried yet, in list order
    bool refillQueued = false;
};
