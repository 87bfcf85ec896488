#include "sam/cSocketPoller.h"

#include <QPointer>
#include <QSocketNotifier>

#include <sys/epoll.h>
#include <unistd.h>

namespace {

constexpr int MaxEventsPerPass = 64;

epoll_event eventFor(int fd, int interests, quint32 serial)
{
    epoll_event event{};
    if (interests & cSocketPoller::Read)
        event.events |= EPOLLIN;
    if (interests & cSocketPoller::Write)
        event.events |= EPOLLOUT;
    event.data.u64 = quint64(serial) << 32 | quint32(fd);
    return event;
}

} // namespace

cSocketPoller::cSocketPoller(QObject* parent) : QObject(parent)
{
}

cSocketPoller::~cSocketPoller()
{
    delete notifier;
    if (epollFd >= 0)
        ::close(epollFd);
}

// Made with the first watch, and again after a failure (out of descriptors, say): the socket
// that could not be watched fails on its own, and the next one tries again.
bool cSocketPoller::open()
{
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0)
        return false;
    notifier = new QSocketNotifier(epollFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &cSocketPoller::dispatch);
    return true;
}

bool cSocketPoller::watch(int fd, int interests, Handler handler)
{
    if (epollFd < 0 && !open())
        return false;
    const quint32 serial = nextSerial++;
    epoll_event event = eventFor(fd, interests, serial);
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) < 0)
        return false;
    watches.insert(fd, Watch{serial, std::move(handler)});
    return true;
}

bool cSocketPoller::setInterests(int fd, int interests)
{
    const auto it = watches.constFind(fd);
    if (it == watches.cend())
        return false;
    epoll_event event = eventFor(fd, interests, it->serial);
    return ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event) == 0;
}

void cSocketPoller::unwatch(int fd)
{
    if (watches.remove(fd))
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
}

void cSocketPoller::forgetClosing(int fd)
{
    watches.remove(fd);
}

void cSocketPoller::dispatch()
{
    epoll_event events[MaxEventsPerPass];
    const int count = ::epoll_wait(epollFd, events, MaxEventsPerPass, 0);
    const QPointer<cSocketPoller> alive(this);
    for (int i = 0; i < count && alive; ++i) {
        // A descriptor dropped, closed and reused by an earlier handler of this pass carries a
        // new serial: readiness collected for the old one must not reach the new owner.
        const int fd = int(events[i].data.u64 & 0xffffffffu);
        const auto it = watches.constFind(fd);
        if (it == watches.cend() || it->serial != quint32(events[i].data.u64 >> 32))
            continue;
        const uint32_t what = events[i].events;
        int ready = 0;
        if (what & (EPOLLIN | EPOLLERR | EPOLLHUP))
            ready |= Read;
        if (what & (EPOLLOUT | EPOLLERR | EPOLLHUP))
            ready |= Write;
        // The handler may unwatch itself or others; it runs on a copy.
        const Handler handler = it->handler;
        handler(ready);
    }
}
