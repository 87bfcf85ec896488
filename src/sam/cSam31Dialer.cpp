/*
 * Drives one non-blocking TCP connection from connect to hand-over or close. start() sends the
 * greeting at once if it can; otherwise the poller calls socketReady(), which first settles the
 * connect, then flushes queued output and reads input. Unsent bytes wait in one buffer, and
 * writability is watched only while that buffer holds something. Failures met while starting or
 * writing are queued to the event loop, while those met on a poller event are told directly. Any
 * callback may delete the dialer, so telling is the last thing a path does.
 */
#include "sam/cSam31Dialer.h"

#include "sam/cSocketPoller.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cerrno>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr qsizetype ReadChunk = 16384;

QString errorText(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

bool wouldBlock(int errorNumber)
{
    // An interrupted call counts too: nothing was lost, and the poller reports the socket again
    // while it is still ready.
    return errorNumber == EAGAIN || errorNumber == EWOULDBLOCK || errorNumber == EINTR;
}

} // namespace

cSam31Dialer::cSam31Dialer(const QHostAddress& bridge, quint16 port, cSocketPoller* poller, Events events)
    : bridge(bridge), port(port), poller(poller), events(std::make_shared<const Events>(std::move(events)))
{
}

cSam31Dialer::~cSam31Dialer()
{
    // Tells a tell() further up the stack that its object is gone, so it touches no member on
    // return.
    if (deletedFlag)
        *deletedFlag = true;
    closeSocket();
}

template <typename Call>
void cSam31Dialer::tell(Call&& call)
{
    bool deleted = false;
    // Calls can nest, so the flag of the enclosing call is kept in a local. If the callback
    // deletes the dialer, the members are gone and only locals are used: the inner call sets the
    // outer flag, and so on up the stack.
    bool* const outer = std::exchange(deletedFlag, &deleted);
    // The callbacks outlive a deletion from inside them: they are still running.
    const std::shared_ptr<const Events> keep = events;
    call(*keep);
    if (!deleted)
        deletedFlag = outer;
    else if (outer)
        *outer = true;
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
        // toIPv4Address() gives a number in host order, hence htonl; the IPv6 bytes above are
        // already in network order and are copied as they are.
        in4->sin_addr.s_addr = htonl(bridge.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int result = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    // EINPROGRESS is the normal answer of a non-blocking connect still under way.
    if (result < 0 && errno != EINPROGRESS)
        return failLater(errno);
    // To the bridge on this machine the connection is usually made by now: the greeting goes at
    // once, and no wait for writability is needed.
    out = greeting;
    const ssize_t sent = ::send(fd, out.constData(), size_t(out.size()), MSG_NOSIGNAL);
    if (sent < 0 && !wouldBlock(errno))
        return failLater(errno);
    if (sent > 0)
        out.remove(0, sent);
    // An unfinished connect leaves the greeting in the buffer. So does a partial send, and then
    // connectFinished() finds no error and flushes the rest.
    isConnected = out.isEmpty();
    // Until then, writable once the connection is made or has failed.
    watchingWrites = !isConnected;
    const int interests = cSocketPoller::Read | (watchingWrites ? cSocketPoller::Write : 0);
    if (!poller || !poller->watch(fd, interests, [this](int ready) { socketReady(ready); }))
        failLater(poller ? errno : EBADF);
}

void cSam31Dialer::socketReady(int ready)
{
    // While connecting, any readiness means the attempt has ended, well or badly. The dialer may
    // be deleted in there, so nothing follows.
    if (!isConnected) {
        connectFinished();
        return;
    }
    if (ready & cSocketPoller::Write)
        flushOut();
    // flushOut() never runs a callback, so the object still exists here, but a failed send has set
    // fd to -1. Reading comes last because its callback may delete the dialer.
    if (fd >= 0 && (ready & cSocketPoller::Read))
        readable();
}

void cSam31Dialer::connectFinished()
{
    int failure = 0;
    socklen_t size = sizeof failure;
    // Writability alone does not tell success from failure; SO_ERROR holds the result of the
    // connect.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) < 0)
        failure = errno;
    if (failure != 0) {
        fail(failure);
        return;
    }
    isConnected = true;
    flushOut();
}

void cSam31Dialer::write(const QByteArray& bytes)
{
    // Before the connection is made the bytes line up behind the greeting, keeping their order.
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
        } else if (wouldBlock(errno)) {
            // The kernel's buffer is full: the rest stays queued until the poller reports the
            // socket writable.
            watchWrites(true);
            return;
        } else {
            // Told from the event loop: the caller of write() may still be using its stream.
            failLater(errno);
            return;
        }
    }
    if (fd >= 0)
        watchWrites(false);
}

void cSam31Dialer::watchWrites(bool on)
{
    // Skips the system call when nothing changes. Left on with an empty buffer, the write interest
    // would wake the loop on every pass.
    if (watchingWrites == on || !poller)
        return;
    watchingWrites = on;
    poller->setInterests(fd, cSocketPoller::Read | (on ? cSocketPoller::Write : 0));
}

void cSam31Dialer::readable()
{
    // Most reads are one or two short lines: no buffer of the full size on the heap for them.
    char buffer[ReadChunk];
    // One read per event: whatever exceeds 16384 bytes stays in the kernel, and the poller reports
    // the socket again.
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
        tell([&](const Events& e) { e.dataArrived(QByteArray(buffer, qsizetype(got))); });
        return;
    }
    // Zero bytes is an orderly close by the bridge, told without an error.
    if (got == 0) {
        closeSocket();
        tell([&](const Events& e) { e.gone(false, QString()); });
        return;
    }
    if (!wouldBlock(errno))
        fail(errno);
}

void cSam31Dialer::abort()
{
    if (fd >= 0) {
        // Lingering switched on with a time of 0 makes close() discard unsent data and send the
        // reset.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    closeSocket();
}

void cSam31Dialer::fail(int errorNumber)
{
    // Closed first, so the callback already sees isOpen() as false.
    closeSocket();
    tell([&](const Events& e) { e.gone(true, errorText(errorNumber)); });
}

void cSam31Dialer::failLater(int errorNumber)
{
    closeSocket();
    // The queued call holds only a weak reference to this token. Deleting the dialer destroys the
    // token, and the call then does nothing instead of using a dangling pointer.
    if (!lifeToken)
        lifeToken = std::make_shared<char>();
    QObject* const context = poller ? static_cast<QObject*>(poller.data()) : QCoreApplication::instance();
    QMetaObject::invokeMethod(
        context,
        [this, alive = std::weak_ptr<char>(lifeToken), errorNumber] {
            if (alive.lock())
                tell([&](const Events& e) { e.gone(true, errorText(errorNumber)); });
        },
        Qt::QueuedConnection);
}

qintptr cSam31Dialer::takeDescriptor()
{
    // The descriptor stays open under its new owner, so it has to be taken out of the epoll set
    // explicitly; closing will not do it here.
    if (poller && fd >= 0)
        poller->unwatch(fd);
    const int taken = fd;
    // From here the destructor has nothing to close. The result is -1 if no socket was open.
    fd = -1;
    isConnected = false;
    return taken;
}

void cSam31Dialer::closeSocket()
{
    if (fd < 0)
        return;
    // The watch goes before the close, since the kernel may give the same number to the next
    // socket.
    if (poller)
        poller->forgetClosing(fd);
    isConnected = false;
    ::close(fd);
    fd = -1;
}
