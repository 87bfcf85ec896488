#include "GuiFixture.h"

#include "gui/DesktopNotifier.h"
#include "gui/form_ChatWidget.h"
#include "gui/form_settingsgui.h"

#include <QListWidget>
#include <QSystemTrayIcon>
#include <QtTest>

namespace {

// Records what the window tells the desktop.
class RecordingNotifier : public DesktopNotifier
{
public:
    struct Notice
    {
        QString title;
        QString body;
    };
    void notify(const QString& title, const QString& body) override { notices.append({title, body}); }
    void alert(QWidget* window) override { alerts.append(window); }

    QList<Notice> notices;
    QList<QWidget*> alerts;
};

// A main window on screen with a recording notifier; a contact "bob" chats on stream -5.
struct NotifyFixture
{
    MainWindowFixture f;
    RecordingNotifier* notifier = new RecordingNotifier;
    cUser* bob = nullptr;

    explicit NotifyFixture(const std::function<void(const TestAppDir&)>& prepare = {}) : f(prepare)
    {
        f.window->setDesktopNotifier(std::unique_ptr<DesktopNotifier>(notifier));
        f.window->show();
        f.goOnline();
        bob = f.chattingContact(1, -5);
        // Somewhere else on the desktop: none of our windows is active.
        other.show();
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
    }

    void message(qint32 stream, const QByteArray& text)
    {
        emit f.bridge->StreamDataRecived(stream, QString(), MainWindowFixture::packet("0003" + text));
        f.settle();
        f.settle();
    }

    QListWidgetItem* row(const cUser* contact) const { return f.list()->item(f.rowOf(contact->getI2PDestination())); }
    QSystemTrayIcon* tray() const { return f.window->findChild<QSystemTrayIcon*>(); }

    // Opens the contact's chat as a double click does, and puts `front` (the chat if null)
    // in front once the chat has been shown and activated.
    form_ChatWidget* openChat(const cUser* contact, QWidget* front = nullptr)
    {
        f.list()->setCurrentRow(f.rowOf(contact->getI2PDestination()));
        f.window->openChatDialog();
        form_ChatWidget* opened = nullptr;
        for (form_ChatWidget* chat : openWindows<form_ChatWidget>())
            if (chat->contact() == contact)
                opened = chat;
        if (!opened || !QTest::qWaitForWindowExposed(opened))
            return nullptr;
        opened->activateWindow();
        if (!QTest::qWaitFor([&] { return opened->isActiveWindow(); }))
            return nullptr;
        front = front ? front : opened;
        front->activateWindow();
        return QTest::qWaitFor([&] { return front->isActiveWindow(); }) ? opened : nullptr;
    }

    QWidget other;
};

} // namespace

class tst_Notifications : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { closeEverything(); }

    void messageIsNotifiedCountedAndMarked();
    void chatWindowDecides_data();
    void chatWindowDecides();
    void bodyIsThePlainFirstLine_data();
    void bodyIsThePlainFirstLine();
    void oneNoticePerContactUntilTheUserIsBack();
    void aStrangersFirstMessageIsNoticed();
    void aBurstGivesOneNotice();
    void activatingTheChatReadsIt();
    void switchOffStopsNoticesButNotTheCount();
    void dontDisturbMeansNoNotices();
    void fileOfferIsNotified();
    void clickOnTheNoticeOpensTheChat();
    void trayNotifierNeedsItsIcon();
};

void tst_Notifications::messageIsNotifiedCountedAndMarked()
{
    NotifyFixture n;
    n.message(-5, "hello");

    QCOMPARE(n.notifier->notices.size(), 1);
    QCOMPARE(n.notifier->notices.first().title, QString("bob"));
    QCOMPARE(n.notifier->notices.first().body, QString("hello"));
    QCOMPARE(n.notifier->alerts, QList<QWidget*>{n.f.window.get()}); // no chat window: the main window
    QCOMPARE(n.f.window->unreadCount(n.bob->getI2PDestination()), 1);
    QCOMPARE(n.row(n.bob)->text(), QString("bob (1)"));
    QVERIFY(n.row(n.bob)->font().bold());
    QVERIFY(sameIcon(n.row(n.bob)->icon(), ":/icons/send.png"));
    QCOMPARE(n.tray()->toolTip(), QString("PalaverKit \u2013 test\n1 unread message"));

    n.message(-5, "again");
    QCOMPARE(n.row(n.bob)->text(), QString("bob (2)"));
    QCOMPARE(n.tray()->toolTip(), QString("PalaverKit \u2013 test\n2 unread messages"));
    QCOMPARE(n.notifier->alerts.size(), 1); // asked once until the user is back

    // Deleted and added again, the contact starts with nothing unread.
    n.f.core()->deleteUserByI2PDestination(n.bob->getI2PDestination());
    n.f.settle();
    n.f.addContact(1, "bob");
    QCOMPARE(n.f.window->unreadCount(testDestination(1)), 0);
    QCOMPARE(n.f.list()->item(0)->text(), QString("bob"));
}

void tst_Notifications::chatWindowDecides_data()
{
    QTest::addColumn<QString>("chat"); // bob's chat window: none, behind, active
    QTest::addColumn<bool>("notice");
    QTest::addColumn<int>("unread");
    QTest::addColumn<bool>("mainWindowAlert");
    QTest::newRow("no chat window") << "none" << true << 1 << true;
    QTest::newRow("chat window behind others") << "behind" << true << 1 << false; // it alerts itself
    QTest::newRow("chat window active") << "active" << false << 0 << false;
}

void tst_Notifications::chatWindowDecides()
{
    QFETCH(QString, chat);
    QFETCH(bool, notice);
    QFETCH(int, unread);
    QFETCH(bool, mainWindowAlert);
    NotifyFixture n;
    if (chat != "none")
        QVERIFY(n.openChat(n.bob, chat == "active" ? nullptr : &n.other));

    n.message(-5, "hello");

    QCOMPARE(n.notifier->notices.size(), notice ? 1 : 0);
    QCOMPARE(n.f.window->unreadCount(n.bob->getI2PDestination()), unread);
    QCOMPARE(n.notifier->alerts.contains(n.f.window.get()), mainWindowAlert);
}

void tst_Notifications::bodyIsThePlainFirstLine_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("body");
    QTest::newRow("markup goes") << QByteArray("<b>bold</b> and <i>more</i>") << "bold and more";
    QTest::newRow("first line only") << QByteArray("first<br>second") << "first";
    QTest::newRow("empty first paragraph") << QByteArray("<p></p><p>text</p>") << "text";
    QTest::newRow("entities read") << QByteArray("a &lt;b&gt; &amp; c") << "a <b> & c";
    QTest::newRow("an image names a file: nothing shown, nothing read")
        << QByteArray("<img src=\"/etc/passwd\">look") << "look";
    QTest::newRow("long") << QByteArray(500, 'x') << QString(NotificationText::MaxBodyChars - 1, 'x') + QChar(0x2026);
}

void tst_Notifications::bodyIsThePlainFirstLine()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, body);
    NotifyFixture n;
    n.message(-5, message);
    QCOMPARE(n.notifier->notices.size(), 1);
    QCOMPARE(n.notifier->notices.first().body.trimmed(), body);
}

void tst_Notifications::oneNoticePerContactUntilTheUserIsBack()
{
    NotifyFixture n;
    for (int i = 0; i < 50; ++i)
        n.message(-5, "flood " + QByteArray::number(i));
    QCOMPARE(n.notifier->notices.size(), 1);
    QCOMPARE(n.notifier->alerts.size(), 1);
    QCOMPARE(n.f.window->unreadCount(n.bob->getI2PDestination()), 50);

    // Back at the main window and away again: the next message is news again.
    n.f.window->activateWindow();
    QTRY_VERIFY(n.f.window->isActiveWindow());
    n.other.activateWindow();
    QTRY_VERIFY(n.other.isActiveWindow());
    n.message(-5, "later");
    QCOMPARE(n.notifier->notices.size(), 2);
    QCOMPARE(n.notifier->notices.last().body, QString("later"));
    QCOMPARE(n.notifier->alerts.size(), 2);
}

void tst_Notifications::aStrangersFirstMessageIsNoticed()
{
    NotifyFixture n;
    // Stream, first line and message in one turn: the contact is new when the message comes.
    emit n.f.bridge->StreamConnectedRecived(testDestination(40), -40);
    emit n.f.bridge->StreamDataRecived(-40, QString(),
                                       QByteArray("CHATSYSTEM\t0.2\n") + MainWindowFixture::packet("0003who am I"));
    n.f.settle();
    n.f.settle();
    QCOMPARE(n.notifier->notices.size(), 1);
    QCOMPARE(n.notifier->notices.first().title, QString("Unknown"));
    QCOMPARE(n.notifier->notices.first().body, QString("who am I"));
    QCOMPARE(n.f.window->unreadCount(testDestination(40)), 1);
}

void tst_Notifications::aBurstGivesOneNotice()
{
    NotifyFixture n;
    QList<cUser*> contacts{n.bob};
    for (int i = 2; i <= 6; ++i)
        contacts << n.f.chattingContact(i, -i - 10, QStringLiteral("c%1").arg(i));
    // One event-loop turn: a reconnect delivers what five contacts wrote.
    for (int i = 0; i < contacts.size(); ++i)
        emit n.f.bridge->StreamDataRecived(contacts.at(i)->getI2PStreamID(), QString(),
                                           MainWindowFixture::packet("0003queued"));
    n.f.settle();
    n.f.settle();

    QCOMPARE(n.notifier->notices.size(), 1);
    QCOMPARE(n.notifier->notices.first().body, QString("News from bob, c2, c3 and 3 more"));
    for (const cUser* c : contacts)
        QCOMPARE(n.f.window->unreadCount(c->getI2PDestination()), 1);
}

void tst_Notifications::activatingTheChatReadsIt()
{
    NotifyFixture n;
    form_ChatWidget* chat = n.openChat(n.bob, &n.other);
    QVERIFY(chat);
    n.message(-5, "one");
    n.message(-5, "two");
    QCOMPARE(n.row(n.bob)->text(), QString("bob (2)"));

    chat->activateWindow();
    QTRY_VERIFY(chat->isActiveWindow());
    n.f.settle();
    QCOMPARE(n.f.window->unreadCount(n.bob->getI2PDestination()), 0);
    QCOMPARE(n.row(n.bob)->text(), QString("bob"));
    QVERIFY(!n.row(n.bob)->font().bold());
    QCOMPARE(n.tray()->toolTip(), QString("PalaverKit \u2013 test"));
}

void tst_Notifications::switchOffStopsNoticesButNotTheCount()
{
    NotifyFixture n([](const TestAppDir& dir) { dir.setValue("General/Desktop_Notifications", false); });
    n.message(-5, "quiet");
    QCOMPARE(n.notifier->notices.size(), 0);
    QCOMPARE(n.f.window->unreadCount(n.bob->getI2PDestination()), 1);
    QCOMPARE(n.notifier->alerts.size(), 1); // the urgency hint is no notification

    // Turned on in the settings: it applies once the dialog is closed, without a restart.
    n.f.dir.setValue("General/Desktop_Notifications", true);
    n.f.window->openConfigWindow();
    for (form_settingsgui* settings : openWindows<form_settingsgui>())
        delete settings;
    n.message(-5, "heard");
    QCOMPARE(n.notifier->notices.size(), 1);
}

void tst_Notifications::dontDisturbMeansNoNotices()
{
    NotifyFixture n;
    n.f.selector()->setCurrentIndex(n.f.selector()->findText("don't disturb"));
    QCOMPARE(n.f.core()->getOnlineStatus(), USERDONT_DISTURB);
    n.message(-5, "psst");
    QCOMPARE(n.notifier->notices.size(), 0);
    QCOMPARE(n.f.window->unreadCount(n.bob->getI2PDestination()), 1);

    n.f.selector()->setCurrentIndex(n.f.selector()->findText("Online"));
    n.message(-5, "now");
    QCOMPARE(n.notifier->notices.size(), 1);
    QCOMPARE(n.notifier->notices.first().body, QString("now"));
}

void tst_Notifications::fileOfferIsNotified()
{
    NotifyFixture n;
    n.f.ui.autoAnswer = false; // the offer's question stays open
    emit n.f.bridge->StreamConnectedRecived(n.bob->getI2PDestination(), -9);
    emit n.f.bridge->StreamDataRecived(-9, QString(), QByteArray("CHATSYSTEMFILETRANSFER\t0.1\n2048\nholiday.jpg"));
    QTRY_COMPARE_WITH_TIMEOUT(n.notifier->notices.size(), 1, 10000);
    QCOMPARE(n.notifier->notices.first().title, QString("bob"));
    QCOMPARE(n.notifier->notices.first().body, QString("Offers you the file \u201Choliday.jpg\u201D"));
    QCOMPARE(n.f.window->unreadCount(n.bob->getI2PDestination()), 0); // an offer is no message
    QCOMPARE(n.f.ui.openQuestions(), 1);

    // A stranger's offer names no contact; a name's hidden characters are shown, not obeyed.
    n.f.window->activateWindow();
    QTRY_VERIFY(n.f.window->isActiveWindow());
    emit n.f.bridge->StreamConnectedRecived(testDestination(50), -10);
    emit n.f.bridge->StreamDataRecived(-10, QString(), QByteArray("CHATSYSTEMFILETRANSFER\t0.1\tutf8\n10\nx\xe2\x80\xaegpj.exe"));
    QTRY_COMPARE_WITH_TIMEOUT(n.notifier->notices.size(), 2, 10000);
    QCOMPARE(n.notifier->notices.last().title, QString("Someone not in your contacts"));
    QCOMPARE(n.notifier->notices.last().body, QString("Offers you the file \u201Cx\uFFFDgpj.exe\u201D"));
}

void tst_Notifications::clickOnTheNoticeOpensTheChat()
{
    NotifyFixture n;
    cUser* carol = n.f.chattingContact(2, -6, "carol");
    n.message(-6, "from carol");
    n.f.window->hide();
    QCOMPARE(openWindows<form_ChatWidget>().size(), 0);

    emit n.tray()->messageClicked();

    QCOMPARE(openWindows<form_ChatWidget>().size(), 1);
    QCOMPARE(openWindows<form_ChatWidget>().constFirst()->contact(), carol);
    QVERIFY(n.f.window->isVisible());
    QCOMPARE(n.f.window->unreadCount(carol->getI2PDestination()), 0);
}

void tst_Notifications::trayNotifierNeedsItsIcon()
{
    // Once the icon is gone (the application is closing) a notice is dropped, not a crash.
    auto* tray = new QSystemTrayIcon;
    TrayNotifier notifier(tray);
    delete tray;
    notifier.notify("title", "body");
}

QTEST_MAIN(tst_Notifications)
#include "tst_notifications.moc"
