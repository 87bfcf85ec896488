#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

// The requests to end the application that come from outside its windows: SIGTERM (logout,
// shutdown, `kill`), SIGINT (Ctrl+C in a terminal) and the quit event of the session manager
// or the platform (QEvent::Quit). Each is handed to the event loop as requested(), where the
// application ends the way its own Quit does, without asking anything: the session is over
// whatever the user would answer.
//
// A signal only writes its number into one end of a socket pair (write() is safe in a signal
// handler, Qt is not); a notifier on the other end reads it from the event loop. Each handler
// is used once: the same signal again ends the process at once, as if there were none, so a
// shutdown that hangs can still be ended from the terminal. A signal the process inherited
// as ignored (nohup, a background job) stays ignored.
//
// One object at a time per process; it watches the QCoreApplication that exists when it is
// made and restores the signals' former handlers when it goes.
class QuitRequests : public QObject
{
    Q_OBJECT

public:
    explicit QuitRequests(QObject* parent = nullptr);
    ~QuitRequests() override;

    // false when the socket pair could not be made, or another object has the signals; then
    // they do what they did before. Quit events are watched either way.
    bool signalsHandled() const { return notifier != nullptr; }

signals:
    // From the event loop. why: "SIGTERM", "SIGINT", or "a quit request of the session"
    // for QEvent::Quit. May come more than once (another signal while ending).
    void requested(const QString& why);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void readSignals();

    QSocketNotifier* notifier = nullptr;
};
