#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class cSocketPoller;

// One outgoing connection to the SAM bridge on a bare non-blocking socket, for the few lines a
// stream exchanges before the bridge opens it. A reconnect round starts hundreds of these and
// most end after two lines; a QTcpSocket each costs several times the kernel's own work (its
// notifiers, buffers and system calls), so the dialers of a link share one poller. Once the
// stream is open, takeDescriptor() hands the socket to a QTcpSocket.
// Not a QObject, for the same reason: its owner deletes it directly, even from inside one of
// its callbacks, and the dialer then stops at once.
class cSam31Dialer
{
public:
    struct Events
    {
        std::function<void(const QByteArray& chunk)> dataArrived;
        // error: a socket error (reason says which); otherwise the bridge closed the connection.
        std::function<void(bool error, const QString& reason)> gone;
    };

    cSam31Dialer(const QHostAddress& bridge, quint16 port, cSocketPoller* poller, Events events);
    ~cSam31Dialer(); // closes the socket unless it was taken
    cSam31Dialer(const cSam31Dialer&) = delete;
    cSam31Dialer& operator=(const cSam31Dialer&) = delete;

    // Starts connecting and sends greeting first; every outcome is told from the event loop.
    void start(const QByteArray& greeting);
    // Queues bytes for the bridge; they leave as soon as the socket takes them. A failure is
    // told from the event loop, never from inside this call.
    void write(const QByteArray& bytes);
    // The connected socket, now the caller's; the dialer reads and tells nothing after it.
    qintptr takeDescriptor();
    // False once the connection failed or was closed, even before gone() is told.
    bool isOpen() const { return fd >= 0; }
    // Closes the connection at once with a reset, telling nothing: the exchange is over, and
    // a reset leaves no closing handshake and no TIME_WAIT behind for hundreds of attempts.
    void abort();

private:
    // Runs one callback, which may delete this dialer: callers touch nothing after it.
    template <typename Call>
    void tell(Call&& call);
    void socketReady(int ready);
    void connectFinished();
    void readable();
    void watchWrites(bool on);
    void flushOut();
    void fail(int errorNumber);
    void failLater(int errorNumber);
    void closeSocket();

    QHostAddress bridge;
    quint16 port;
    QPointer<cSocketPoller> poller;
    int fd = -1;
    bool isConnected = false;
    QByteArray out;
    bool watchingWrites = false;
    std::shared_ptr<const Events> events;
    bool* deletedFlag = nullptr;           // set while a callback runs
    std::shared_ptr<char> lifeToken;       // made for a failure told later, which checks it
};
