// A stranger's chat message written to hurt the window that shows it, end to end over the
// loopback bridge on both transports, into an open chat window: nested tables that Qt
// lays out in exponential time, and an image named "qrc:/../x" that Qt would open as a
// relative path.

#include "LoopbackFixture.h"
#include "Stranger.h"

#include "gui/form_ChatWidget.h"

#include <QDir>
#include <QTextBrowser>
#include <QtTest>

#include <sys/inotify.h>
#include <unistd.h>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

const QByteArray Hello = "CHATSYSTEM\t0.2\n";
const QByteArray Ping = "00041000";
const QByteArray PingAnswer = "00040000";

QByteArray frame(const QByteArray& body)
{
    return QByteArray::number(body.size(), 16).rightJustified(4, '0') + body;
}

QByteArray repeated(const QByteArray& piece, int times)
{
    QByteArray s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

// Reports every time a file is opened or read, by anyone in this process.
class OpenWatch
{
public:
    explicit OpenWatch(const QString& path) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd >= 0)
            watch = inotify_add_watch(fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch()
    {
        if (fd >= 0)
            close(fd);
    }
    bool valid() const { return fd >= 0 && watch >= 0; }

    int events()
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return seen;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                ++seen;
                at += ssize_t(sizeof(inotify_event)) + event->len;
            }
        }
    }

private:
    int fd;
    int watch = -1;
    int seen = 0;
};

// One instance, "me", a stranger who has opened a chat with it, and my chat window on him.
struct Arena
{
    LoopbackFixture net;
    Instance* me = nullptr;
    std::unique_ptr<Stranger> mallory;
    std::unique_ptr<form_ChatWidget> window;

    Arena(Behaviour behaviour, const QString& sam) : net(behaviour, sam)
    {
        me = &net.start(QStringLiteral("me"));
        LoopbackFixture::waitOnline(*me);
        mallory = std::make_unique<Stranger>(net.bridge->port(), sam);
        QTRY_VERIFY_WITH_TIMEOUT(mallory->ready(), 5000);
        QVERIFY(mallory->open(1, me->destination()));
        mallory->send(1, Hello);
        QTRY_VERIFY_WITH_TIMEOUT(mallory->received(1).startsWith(Hello), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(contact() && contact()->getConnectionStatus() == ONLINE, 5000);
        window = std::make_unique<form_ChatWidget>(contact());
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    cUser* contact() const
    {
        const QList<cUser*> users = me->core->getUserList();
        return users.isEmpty() ? nullptr : users.first();
    }

    QString shown() const { return window->findChild<QTextBrowser*>()->toPlainText(); }

    // Sends a chat message and a ping after it; true when the ping is answered in time,
    // which it cannot be while the message holds the event loop.
    bool sendAndPing(const QByteArray& message, int timeoutMs)
    {
        const qsizetype before = mallory->received(1).size();
        mallory->send(1, frame("0003" + message) + frame(Ping.mid(4)));
        return QTest::qWaitFor([&] { return mallory->received(1).mid(before).contains(PingAnswer); }, timeoutMs);
    }
};

#define ARENA()                                                                                                      \
    QFETCH(Behaviour, behaviour);                                                                                    \
    QFETCH(QString, samVersion);                                                                                     \
    Arena a(behaviour, samVersion);                                                                                  \
    if (QTest::currentTestFailed())                                                                                  \
        return;

} // namespace

class tst_HostileHtml : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { QDir::setCurrent(QCoreApplication::applicationDirPath()); }
    void deeplyNestedTables_data() { addBridgeRows(); }
    void deeplyNestedTables();
    void imageNamedIntoAFolderQrc_data() { addBridgeRows(); }
    void imageNamedIntoAFolderQrc();
};

// 23 tables, each in a cell of the last, around one word: once 88 s of layout (the word a
// single 'y', 760 bytes) with the event loop stuck, no ping answered meanwhile.
void tst_HostileHtml::deeplyNestedTables()
{
    ARENA();
    const QByteArray message = repeated("<table><tr><td>", 23) + "innermost" + repeated("</td></tr></table>", 23);
    QVERIFY(a.sendAndPing(message, 10000));
    QTRY_VERIFY(a.shown().contains("innermost"));
    a.window->grab(); // drawn too, not only laid out
    QVERIFY(a.sendAndPing("still here", 10000));
    QTRY_VERIFY(a.shown().contains("still here"));
}

// With a folder named "qrc:" where the instance runs, "qrc:/../red.png" is ./red.png to the
// disk: the window must neither open it nor draw it.
void tst_HostileHtml::imageNamedIntoAFolderQrc()
{
    ARENA();
    QTemporaryDir cwd;
    QVERIFY(QDir(cwd.path()).mkdir("qrc:"));
    QImage red(40, 40, QImage::Format_RGB32);
    red.fill(qRgb(255, 0, 0));
    const QString redPath = cwd.filePath("red.png");
    QVERIFY(red.save(redPath));
    QVERIFY(QDir::setCurrent(cwd.path()));
    OpenWatch watch(redPath);
    QVERIFY(watch.valid());

    QVERIFY(a.sendAndPing(R"h(<img src="qrc:/../red.png" width=40 height=40> <table background="qrc:/../red.png">)h"
                          R"h(<tr><td>behind</td></tr></table>)h",
                          10000));
    QTRY_VERIFY(a.shown().contains("behind"));
    const QImage shot = a.window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(watch.events(), 0);
    int redPixels = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            redPixels += shot.pixel(x, y) == qRgb(255, 0, 0);
    QCOMPARE(redPixels, 0);
}

QTEST_MAIN(tst_HostileHtml)
#include "tst_hostilehtml.moc"
