#pragma once

#include <QObject>
#include <QTimer>

class cCore;

// Retries offline contacts: at every tick, opens a chat stream to each contact whose
// stream is OFFLINE and that has no attempt or unidentified incoming stream pending.
class cUserConnectThread : public QObject
{
    Q_OBJECT

public:
    // The settings dialog's lowest period; anything below it (0 for a non-numeric setting)
    // would make the timer fire continuously.
    static constexpr int MinimumInterval = 30000;

    cUserConnectThread(cCore* core, int interval);

    void start(); // a running timer starts over
    void stop();
    int getInterval() const { return interval; }
    bool isActive() const { return timer.isActive(); }

public slots:
    void update();

private:
    cCore* core;
    QTimer timer;
    int interval;
};
