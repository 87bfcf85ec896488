#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>

class cSocketPoller;

// One outgoing connection to the SAM bridge on a bare non-blocking socket, for the few lines a
// stream exchanges before the bridge opens it. A reconnect round starts hundreds of these and
// most end after two lines; a QTcpSocket each costs several times the kernel's own work (its
// notifiers, buffers and system calls), so the dialers of a link share one poller. Once the
// stream is open, takeDescriptor() hands the socket to a QTcpSocket.
class cSam31Dialer : public QObject
{
    Q_OBJECT

public:
    cSam31Dialer(const QHostAddress& bridge, quint16 port, cSocketPoller* poller, QObject* parent = nullptr);
    ~cSam31Dialer() override; // closes the socket unless it was taken

    // Starts connecting and sends greeting first; every outcome is signalled from the event loop.
    void start(const QByteArray& greeting);
    // Queues bytes for the bridge; they leave as soon as the socket takes them. A failure is
    // signalled from the event loop, never from inside this call.
    void write(const QByteArray& bytes);
    // The connected socket, now the caller's; the dialer reads and signals nothing after it.
    qintptr takeDescriptor();
    // False once the connection failed or was closed, even before gone() is told.
    bool isOpen() const { return fd >= 0; }
    // Closes the connection at once with a reset, without a signal: the exchange is over, and
    // a reset leaves no closing handshake and no TIME_WAIT behind for hundreds of attempts.
    void abort();

signals:
    void dataArrived(const QByteArray& chunk);
    // error: a socket error (reason says which); otherwise the bridge closed the connection.
    void gone(bool error, const QString& reason);

private:
    void socketReady(int ready);
    void connectFinished();
    void startReading();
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
};
