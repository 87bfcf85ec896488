#include "base/QuitRequests.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Handled
{
    int number;
    const char* name;
};

constexpr Handled HandledSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};

// [0]: written by the handler, [1]: read by the notifier. -1 while no object exists.
int signalPipe[2] = {-1, -1};
struct sigaction formerActions[std::size(HandledSignals)];
bool installed[std::size(HandledSignals)] = {};

extern "C" void onSignal(int number)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // Non-blocking: if the pipe is full, requests are already waiting to be read.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
    errno = savedErrno;
}

bool makeNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

QuitRequests::QuitRequests(QObject* parent) : QObject(parent)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);

    if (signalPipe[0] >= 0)
        return; // another object has them
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0 || !makeNonBlocking(signalPipe[0]) ||
        !makeNonBlocking(signalPipe[1])) {
        for (int& fd : signalPipe) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        return;
    }
    notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &QuitRequests::readSignals);

    for (std::size_t i = 0; i < std::size(HandledSignals); ++i) {
        struct sigaction former {};
        if (::sigaction(HandledSignals[i].number, nullptr, &former) != 0 || former.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESETHAND: the second time the signal does what it did before we came.
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        installed[i] = ::sigaction(HandledSignals[i].number, &action, &formerActions[i]) == 0;
    }
}

QuitRequests::~QuitRequests()
{
    if (!notifier)
        return;
    for (std::size_t i = 0; i < std::size(HandledSignals); ++i) {
        if (installed[i])
            ::sigaction(HandledSignals[i].number, &formerActions[i], nullptr);
        installed[i] = false;
    }
    delete notifier;
    notifier = nullptr;
    for (int& fd : signalPipe) {
        ::close(fd);
        fd = -1;
    }
}

void QuitRequests::readSignals()
{
    unsigned char bytes[16];
    for (;;) {
        const ssize_t n = ::read(signalPipe[1], bytes, sizeof bytes);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i)
            for (const Handled& h : HandledSignals)
                if (h.number == bytes[i])
                    emit requested(QString::fromLatin1(h.name));
    }
}

bool QuitRequests::eventFilter(QObject* watched, QEvent* event)
{
    // The session manager's end of the session comes as a quit event, which a window that
    // hides to the tray, or one that asks first, would refuse.
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
        emit requested(QStringLiteral("a quit request of the session"));
        return true;
    }
    return QObject::eventFilter(watched, event);
}
