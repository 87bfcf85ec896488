#include "sam/cSam31Dialer.h"

#include <QMetaObject>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr qsizetype ReadChunk = 16384;

QString errorText(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

} // namespace

cSam31Dialer::cSam31Dialer(const QHostAddress& bridge, quint16 port, QObject* parent)
    : QObject(parent), bridge(bridge), port(port)
{
}

cSam31Dialer::~cSam31Dialer()
{
    closeSocket();
}

void cSam31Dialer::start(const QByteArray& greeting)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (bridge.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR ip = bridge.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &ip, sizeof ip);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(bridge.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int result = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    if (result < 0 && errno != EINPROGRESS) {
        // Told from the event loop, like every other outcome: the caller is still setting up.
        const int failure = errno;
        closeSocket();
        QMetaObject::invokeMethod(this, [this, failure] { emit gone(true, errorText(failure)); },
                                  Qt::QueuedConnection);
        return;
    }
    // To the bridge on this machine the connection is usually made by now: the greeting goes at
    // once, and no wait for writability is needed.
    out = greeting;
    const ssize_t sent = ::send(fd, out.constData(), size_t(out.size()), MSG_NOSIGNAL);
    if (sent == out.size()) {
        out.clear();
        startReading();
        return;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        const int failure = errno;
        closeSocket();
        QMetaObject::invokeMethod(this, [this, failure] { emit gone(true, errorText(failure)); },
                                  Qt::QueuedConnection);
        return;
    }
    if (sent > 0)
        out.remove(0, sent);
    // Writable once the connection is made or has failed.
    writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(writeNotifier, &QSocketNotifier::activated, this, [this] {
        if (isConnected)
            flushOut();
        else
            connectFinished();
    });
}

void cSam31Dialer::connectFinished()
{
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) < 0)
        failure = errno;
    if (failure != 0) {
        fail(failure);
        return;
    }
    writeNotifier->setEnabled(false);
    startReading();
    flushOut();
}

void cSam31Dialer::startReading()
{
    isConnected = true;
    readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(readNotifier, &QSocketNotifier::activated, this, &cSam31Dialer::readable);
}

void cSam31Dialer::write(const QByteArray& bytes)
{
    out.append(bytes);
    if (isConnected)
        flushOut();
}

void cSam31Dialer::flushOut()
{
    while (fd >= 0 && !out.isEmpty()) {
        const ssize_t sent = ::send(fd, out.constData(), size_t(out.size()), MSG_NOSIGNAL);
        if (sent > 0) {
            out.remove(0, sent);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (!writeNotifier) {
                writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
                connect(writeNotifier, &QSocketNotifier::activated, this, &cSam31Dialer::flushOut);
            }
            writeNotifier->setEnabled(true);
            return;
        } else {
            // Told from the event loop: the caller of write() may still be using its stream.
            const int failure = errno;
            closeSocket();
            QMetaObject::invokeMethod(this, [this, failure] { emit gone(true, errorText(failure)); },
                                      Qt::QueuedConnection);
            return;
        }
    }
    if (writeNotifier)
        writeNotifier->setEnabled(false);
}

void cSam31Dialer::readable()
{
    if (fd < 0)
        return;
    QByteArray chunk(ReadChunk, Qt::Uninitialized);
    const ssize_t got = ::recv(fd, chunk.data(), size_t(chunk.size()), 0);
    if (got > 0) {
        chunk.truncate(got);
        emit dataArrived(chunk);
        return;
    }
    if (got == 0) {
        closeSocket();
        emit gone(false, QString());
        return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        fail(errno);
}

void cSam31Dialer::abort()
{
    if (fd >= 0) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    closeSocket();
}

void cSam31Dialer::fail(int errorNumber)
{
    closeSocket();
    emit gone(true, errorText(errorNumber));
}

qintptr cSam31Dialer::takeDescriptor()
{
    const int taken = fd;
    fd = -1;
    closeSocket();
    return taken;
}

void cSam31Dialer::closeSocket()
{
    // Possibly called from a notifier's own signal: the notifiers go with the dialer.
    for (QSocketNotifier* notifier : {readNotifier, writeNotifier})
        if (notifier)
            notifier->setEnabled(false);
    isConnected = false;
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}
