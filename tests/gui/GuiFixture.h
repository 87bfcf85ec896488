#pragma once

#include "Destinations.h"
#include "FakeTransport.h"
#include "FakeUserInterface.h"
#include "TestAppDir.h"

#include "core/cCore.h"
#include "gui/WindowBoxes.h"
#include "gui/form_MainWindow.h"
#include "protocol/cUser.h"
#include "sound/cSoundPlayer.h"

#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QAbstractButton>
#include <QMessageBox>
#include <QUrl>
#include <QTest>
#include <functional>
#include <memory>

// Records which sound files would play.
class RecordingPlayer : public cSoundPlayer
{
public:
    explicit RecordingPlayer(QStringList& played) : played(played) {}
    void play(const QString& wavPath) override { played.append(wavPath); }

private:
    QStringList& played;
};

// A real main window whose core talks to a bridge the test plays through a FakeTransport.
struct MainWindowFixture
{
    TestAppDir dir;
    FakeUserInterface ui;
    FakeTransport* bridge = new FakeTransport; // owned by the core
    QStringList played;
    std::unique_ptr<form_MainWindow> window;

    explicit MainWindowFixture(const std::function<void(const TestAppDir&)>& prepare = {})
    {
        if (prepare)
            prepare(dir);
        window = std::make_unique<form_MainWindow>(dir.path(), ui, bridge, new RecordingPlayer(played));
    }

    cCore* core() const { return window->getCore(); }
    QListWidget* list() const { return window->findChild<QListWidget*>(QStringLiteral("listWidget")); }
    QComboBox* selector() const { return window->findChild<QComboBox*>(QStringLiteral("comboBox")); }

    // Session created and own destination learnt.
    void goOnline(const QString& own = testDestination(999))
    {
        emit bridge->SessionStatusRecived(SAM_Message_Types::OK, QStringLiteral("test"), QString());
        emit bridge->NamingReplyRecived(SAM_Message_Types::OK, QStringLiteral("ME"), own);
        bridge->clear();
    }

    cUser* addContact(int seed, const QString& name = QStringLiteral("bob"))
    {
        core()->addNewUser(name, testDestination(seed));
        settle();
        return core()->getUserByI2PDestination(testDestination(seed));
    }

    // A contact whose peer opened chat stream `id` and reported itself online.
    cUser* chattingContact(int seed, qint32 id, const QString& name = QStringLiteral("bob"))
    {
        cUser* user = addContact(seed, name);
        emit bridge->StreamConnectedRecived(testDestination(seed), id);
        emit bridge->StreamDataRecived(id, QStringLiteral("15"), QByteArray("CHATSYSTEM\t0.2\n"));
        emit bridge->StreamDataRecived(id, QString(), packet("0004"));
        bridge->clear();
        settle();
        return user;
    }

    // The list is rebuilt on the next event-loop turn after a core event.
    static void settle() { QCoreApplication::processEvents(); }

    int rowOf(const QString& destination) const
    {
        for (int row = 0; row < list()->count(); ++row)
            if (list()->item(row)->data(Qt::UserRole).toString() == destination)
                return row;
        return -1;
    }

    static QByteArray packet(const QByteArray& body)
    {
        return QByteArray::number(body.size(), 16).rightJustified(4, '0') + body;
    }
};

// Widgets of a kind that are on screen, as top-level windows.
template <typename T>
QList<T*> openWindows()
{
    QList<T*> found;
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows)
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            found.append(t);
    return found;
}

// Closes and deletes every window a test left behind.
inline void closeEverything()
{
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows)
        w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

inline bool sameIcon(const QIcon& a, const QString& path)
{
    if (a.isNull() || path.isEmpty())
        return a.isNull() && path.isEmpty();
    return a.pixmap(16).toImage() == QIcon(path).pixmap(16).toImage();
}

// Receives what QDesktopServices would hand to the system browser.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }
};

inline QAbstractButton* buttonNamed(QMessageBox* box, const QString& text)
{
    const auto buttons = box->buttons();
    for (QAbstractButton* b : buttons)
        if (b->text() == text)
            return b;
    return nullptr;
}
