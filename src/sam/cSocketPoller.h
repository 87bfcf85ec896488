#pragma once

#include <QHash>
#include <QObject>

#include <functional>

class QSocketNotifier;

// Watches many bare sockets through one epoll descriptor, so the event loop polls one
// descriptor however many are watched, and watching or dropping one does not wake the loop
// (each QSocketNotifier added or removed does, and is polled on every pass). A reconnect round
// keeps dozens of short-lived sockets pending at once.
class cSocketPoller : public QObject
{
    Q_OBJECT

public:
    enum Interest { Read = 1, Write = 2 };
    // Called from the event loop with what the socket is ready for; an error or hang-up counts
    // as both, so the owner's own read or connect check finds it.
    using Handler = std::function<void(int ready)>;

    explicit cSocketPoller(QObject* parent = nullptr);
    ~cSocketPoller() override;

    // Starts or changes the watch on fd; interests 0 keeps the socket watched for nothing.
    // Returns false, errno saying why, if the kernel refused it.
    bool watch(int fd, int interests, Handler handler);
    bool setInterests(int fd, int interests);
    // Drops the watch; no handler runs for fd afterwards, even for readiness already collected.
    // Call it before closing fd.
    void unwatch(int fd);
    // The same for a descriptor about to be closed, which the kernel drops from the set itself:
    // one system call less for each of the hundreds of sockets a reconnect round closes.
    void forgetClosing(int fd);

private:
    struct Watch {
        quint32 serial;
        Handler handler;
    };
    bool open();
    void dispatch();

    int epollFd = -1;
    QSocketNotifier* notifier = nullptr;
    quint32 nextSerial = 1;
    QHash<int, Watch> watches;
};
