#include "gui/form_MainWindow.h"

#include "base/AppConfig.h"
#include "base/UserInterface.h"
#include "core/cCore.h"
#include "filetransfer/SendableFile.h"
#include "filetransfer/cFileTransferRecive.h"
#include "gui/DesktopNotifier.h"
#include "gui/StartStyle.h"
#include "gui/StateIcons.h"
#include "gui/WindowBoxes.h"
#include "gui/form_ChatWidget.h"
#include "gui/form_DebugMessages.h"
#include "gui/form_HelpDialog.h"
#include "gui/form_MyAddress.h"
#include "gui/form_RenameWindow.h"
#include "gui/form_newUserWindow.h"
#include "core/cHistoryRecorder.h"
#include "gui/form_settingsgui.h"
#include "protocol/ProtocolConstants.h"
#include "protocol/cUser.h"

#include "ui_form_MainWindow.h"

#include <utility>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <QFont>
#include <QWindow>
#include <QFileDialog>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QStatusBar>

namespace {

const int DestinationRole = Qt::UserRole;
// Enough of an address to tell two contacts of the same name apart.
const int DeleteQuestionAddressChars = 8;
// How long a passing note stays in the status bar.
const int NoteTimeoutMs = 10000;
const int MaxShownNameChars = 64;

// A name as a question or a note shows it: a peer-chosen name can be of any length.
QString shortName(const QString& name)
{
    return name.size() > MaxShownNameChars ? name.left(MaxShownNameChars - 1) + QChar(0x2026) : name;
}

QIcon icon(const char* path)
{
    return StateIcons::icon(QLatin1String(path));
}

struct SelectorEntry
{
    const char* text;
    const char* icon;
};

const SelectorEntry selectorIcons[] = {
    {"Online", ":/icons/green.png"},       {"WantToChat", ":/icons/chatty.png"},
    {"Away", ":/icons/xa.png"},            {"don't disturb", ":/icons/dnd.png"},
    {"Invisible", ":/icons/invisible.png"}, {"Offline", ":/icons/red.png"},
    {"TryToConnect", ":/icons/yellow.png"},
};

// The order matters: the first text the entry contains decides.
const struct
{
    const char* text;
    ONLINESTATE state;
} stateChoices[] = {
    {"Online", USERONLINE},     {"WantToChat", USERWANTTOCHAT}, {"Away", USERAWAY},
    {"don't disturb", USERDONT_DISTURB}, {"Invisible", USERINVISIBLE}, {"Offline", USEROFFLINE},
    {"TryToConnect", USERTRYTOCONNECT},
};

const QStringList onlineEntries{QStringLiteral("Online"),        QStringLiteral("WantToChat"),
                                QStringLiteral("Away"),          QStringLiteral("don't disturb"),
                                QStringLiteral("Invisible"),     QStringLiteral("Offline")};

} // namespace

StatusLabel::StatusLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    // Never wider than the window: the window's width decides, the text follows.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMinimumWidth(1);
}

void StatusLabel::setFullText(const QString& text)
{
    // One line: a status has no paragraphs, and a second line would resize the bar.
    fullText = QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')).simplified();
    setToolTip(fullText);
    elide();
}

void StatusLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void StatusLabel::elide()
{
    const QString shown = fontMetrics().elidedText(fullText, Qt::ElideRight, contentsRect().width());
    if (shown != text())
        setText(shown);
}

form_MainWindow::form_MainWindow(const QString& appDirectory, cUserInterface& ui, QWidget* parent)
    : QMainWindow(parent), form(new Ui::form_MainWindow)
{
    init(appDirectory, ui, nullptr, nullptr);
}

form_MainWindow::form_MainWindow(const QString& appDirectory, cUserInterface& ui, cSamTransport* transport,
                                 cSoundPlayer* soundPlayer, QWidget* parent)
    : QMainWindow(parent), form(new Ui::form_MainWindow)
{
    init(appDirectory, ui, transport, soundPlayer);
}

void form_MainWindow::init(const QString& appDirectory, cUserInterface& ui, cSamTransport* transport,
                           cSoundPlayer* soundPlayer)
{
    form->setupUi(this);
    form->listWidget->setUniformItemSizes(true);
    // Two instances (two sessions) on one desktop must be told apart.
    sessionTitle = QStringLiteral("PalaverKit \u2013 ") + AppConfig::readText(appDirectory, AppConfig::Network::Destination);
    setWindowTitle(sessionTitle);
    StartStyle::apply(appDirectory);
    buildTray();
    notifier = std::make_unique<TrayNotifier>(trayIcon);
    notificationsOn = AppConfig::readBool(appDirectory, AppConfig::General::DesktopNotifications);
    connect(trayIcon, &QSystemTrayIcon::messageClicked, this, [this] {
        if (isHidden())
            toggleVisibility(QSystemTrayIcon::Trigger);
        openChatFor(lastNoticeDestination);
    });
    connect(qApp, &QGuiApplication::focusWindowChanged, this, &form_MainWindow::windowActivated);
    core = transport ? new cCore(appDirectory, ui, transport, soundPlayer) : new cCore(appDirectory, ui);
    setSelectorEntries({QStringLiteral("TryToConnect"), QStringLiteral("Offline")});
    addToolBarActions();
    closingApplication = false;
    soundMuted = false;

    connect(core, &cCore::eventUserChanged, this, &form_MainWindow::eventUserChanged);
    connect(core, &cCore::eventOnlineStatusChanged, this, &form_MainWindow::OnlineStateChanged);
    connect(core, &cCore::eventFileOfferRecived, this, &form_MainWindow::fileOfferArrived);
    // Why we are not online (no router, a lost connection, a refused session), in plain words.
    // A label of its own, so a passing note (statusBar()->showMessage) covers it for a while
    // and then it is back.
    statusText = new StatusLabel(this);
    statusText->setObjectName(QStringLiteral("statusText"));
    statusBar()->addWidget(statusText, 1);
    connect(core, &cCore::eventStatusTextChanged, this, [this] { statusText->setFullText(core->getStatusText()); });
    statusText->setFullText(core->getStatusText());
    connect(form->listWidget, &QListWidget::itemDoubleClicked, this, &form_MainWindow::openChatDialog);
    form->listWidget->viewport()->setAcceptDrops(true);
    form->listWidget->viewport()->installEventFilter(this);
    connect(form->listWidget, &QWidget::customContextMenuRequested, this,
            &form_MainWindow::connecttreeWidgetCostumPopupMenu);
    connect(form->comboBox, &QComboBox::currentIndexChanged, this, &form_MainWindow::onlineComboBoxChanged);

    watchContacts();
    rebuildContactList();
}

form_MainWindow::~form_MainWindow()
{
    if (core) {
        // No window that points into the core may outlive it.
        emit closeAllWindows();
        disconnect(core, nullptr, this, nullptr);
        delete std::exchange(recorder, nullptr); // it listens to the core's contacts
        delete core;
    }
    delete form;
}

void form_MainWindow::setDemoName(const QString& name)
{
    setWindowTitle(name + QStringLiteral(" - PalaverKit demo, NOT anonymous"));
    auto* notice = new QLabel(QStringLiteral("Demo on this machine only: nothing is anonymous"), this);
    notice->setObjectName(QStringLiteral("demoNotice"));
    statusBar()->addPermanentWidget(notice);
    sessionTitle = windowTitle();
    updateTrayToolTip();
}

void form_MainWindow::buildTray()
{
    trayMenu = new QMenu(this);
    showHideAction = trayMenu->addAction(icon(":/icons/userblue24.png"), QStringLiteral("Show/Hide"));
    connect(showHideAction, &QAction::triggered, this, &form_MainWindow::toggleVisibilitycontextmenu);
    soundAction = trayMenu->addAction(icon(":/icons/sound.png"), QStringLiteral("Sound on"));
    connect(soundAction, &QAction::triggered, this, &form_MainWindow::muteSound);
    connect(trayMenu->addAction(icon(":/icons/my_address.png"), QStringLiteral("My address")), &QAction::triggered,
            this, &form_MainWindow::openMyAddressDialog);
    trayMenu->addSeparator();
    trayMenu->addSeparator();
    QAction* quit = trayMenu->addAction(icon(":/icons/exit.png"), QStringLiteral("&Quit"));
    connect(quit, &QAction::triggered, this, &form_MainWindow::closeApplication);
    connect(trayMenu, &QMenu::aboutToShow, this, &form_MainWindow::updateMenu);

    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setToolTip(sessionTitle);
    trayIcon->setContextMenu(trayMenu);
    trayIcon->setIcon(icon(":/icons/userblue24.png"));
    connect(trayIcon, &QSystemTrayIcon::activated, this, &form_MainWindow::toggleVisibility);
    trayIcon->show();
}

void form_MainWindow::addToolBarActions()
{
    // The bar shows icons only (the window is narrow): each says in its tool tip what it does.
    const struct
    {
        const char* text;
        const char* icon;
        const char* toolTip;
        void (form_MainWindow::*slot)();
    } actions[] = {
        {"add User", ":/icons/add_user.png", "Add a contact by their I2P destination", &form_MainWindow::openAdduserWindow},
        {"Settings", ":/icons/settings.png", "Change the connection, sound and look settings",
         &form_MainWindow::openConfigWindow},
        {"DebugMessages", ":/icons/status_unknown.png", "Show what PalaverKit and the I2P router said to each other",
         &form_MainWindow::openDebugMessagesWindow},
        {"ME", ":/icons/editcopy.png", "Copy your own I2P destination to the clipboard", &form_MainWindow::namingMe},
        {"My address", ":/icons/my_address.png", "Show your own I2P destination, to copy or share as a QR code",
         &form_MainWindow::openMyAddressDialog},
        {"Close", ":/icons/exit.png", "Quit PalaverKit", &form_MainWindow::closeApplication},
        {"About", ":/icons/about.png", "About PalaverKit", &form_MainWindow::openAboutDialog},
    };
    // Its right-click menu would only offer to hide the bar, with no way to bring it back.
    form->toolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    for (const auto& a : actions) {
        QAction* action = form->toolBar->addAction(icon(a.icon), QLatin1String(a.text));
        action->setToolTip(QLatin1String(a.toolTip));
        connect(action, &QAction::triggered, this, a.slot);
    }
}

// ---------------------------------------------------------------- windows

void form_MainWindow::showOverThis(QWidget* dialog)
{
    // Parentless (it lives on its own and deletes itself), but placed over this window and
    // kept above it, as a dialog of it. A dialog with this window as its parent gets that
    // from Qt; winId() on it would make every child of this window a native window of its
    // own (Qt gives a native window's siblings one too), which tools see as new windows.
    if (isVisible() && !dialog->parentWidget()) {
        dialog->winId();
        if (QWindow* own = windowHandle(); own && dialog->windowHandle())
            dialog->windowHandle()->setTransientParent(own);
    }
    dialog->show();
}

void form_MainWindow::setHistory(cHistorySession* session)
{
    history = session;
    delete recorder;
    recorder = session && core ? new cHistoryRecorder(*core, *session, core->getUserInterface(), this) : nullptr;
}

void form_MainWindow::openConfigWindow()
{
    auto* dialog = new form_settingsgui(core->getAppDirectory());
    dialog->setHistory(history);
    connect(this, &form_MainWindow::closeAllWindows, dialog, &QWidget::close);
    // The notification switch applies as soon as the settings are saved.
    connect(dialog, &QObject::destroyed, this, [this, dir = core->getAppDirectory()] {
        notificationsOn = AppConfig::readBool(dir, AppConfig::General::DesktopNotifications);
    });
    showOverThis(dialog);
}

void form_MainWindow::openDebugMessagesWindow()
{
    auto* window = new form_DebugMessages(core);
    connect(this, &form_MainWindow::closeAllWindows, window, &QWidget::close);
    window->show();
}

void form_MainWindow::openAboutDialog()
{
    auto* dialog = new form_HelpDialog(core->getAppDirectory(), CLIENT_VERSION, CHAT_PROTOCOL_VERSION, this);
    connect(this, &form_MainWindow::closeAllWindows, dialog, &QWidget::close);
    showOverThis(dialog);
}

void form_MainWindow::openAdduserWindow()
{
    if (!core)
        return;
    auto* dialog = new form_newUserWindow(core);
    connect(this, &form_MainWindow::closeAllWindows, dialog, &QWidget::close);
    showOverThis(dialog);
}

void form_MainWindow::openChatDialog()
{
    openChatFor(currentDestination());
}

void form_MainWindow::openChatFor(const QString& destination)
{
    cUser* contact = contactFor(destination);
    if (!contact)
        return;
    // The user wants this contact now, not at the end of its back-off.
    core->tryContactSoon(destination);
    if (contact->getHaveAllreadyOneChatWindow()) {
        showInformation(QStringLiteral("Only one Chatwindows for each User"));
        return;
    }
    auto* chat = new form_ChatWidget(contact);
    chat->setStoredHistory(recorder);
    connect(this, &form_MainWindow::closeAllWindows, chat, &QWidget::close);
    markRead(destination);
    chat->setOwnOnlineState(core->getOnlineStatus());
    connect(core, &cCore::eventOnlineStatusChanged, chat, [this, chat] { chat->setOwnOnlineState(core->getOnlineStatus()); });
    connect(chat, &form_ChatWidget::sendFile, core, &cCore::addNewFileSend);
    rebuildContactList();
    chat->show();
}

void form_MainWindow::userRenameCLicked()
{
    renameContact(currentDestination());
}

void form_MainWindow::renameContact(const QString& destination)
{
    cUser* contact = contactFor(destination);
    if (!contact)
        return;
    auto* dialog = new form_RenameWindow(core, contact->getName(), destination);
    showOverThis(dialog);
}

void form_MainWindow::deleteUserClicked()
{
    deleteContact(currentDestination());
}

void form_MainWindow::deleteContact(const QString& destination)
{
    cUser* contact = contactFor(destination);
    if (!contact)
        return;
    // The address is all there is to reach a contact by: once deleted, it is gone unless the
    // peer writes again. So ask first, and keep the safe answer the default.
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Question;
    box.title = QStringLiteral("Delete contact");
    box.text = QStringLiteral("Delete the contact %1 (%2…)?")
                   .arg(shortName(contact->getName()), destination.left(DeleteQuestionAddressChars));
    box.informativeText = QStringLiteral("Their address cannot be recovered.");
    box.buttons = cUserInterface::Yes | cUserInterface::No;
    box.defaultButton = cUserInterface::No;
    box.modal = true;
    // The list goes on changing while the user thinks: the answer applies to the contact that
    // was asked about, found again by its address, and to nothing else.
    const QPointer<cUser> asked(contact);
    const QString name = shortName(contact->getName());
    core->getUserInterface().ask(box, this, [this, asked, destination, name](cUserInterface::Button answer) {
        if (answer != cUserInterface::Yes || !core)
            return;
        if (!asked || core->getUserByI2PDestination(destination) != asked.data()) {
            statusBar()->showMessage(QStringLiteral("That contact is no longer in the list; nothing was deleted."),
                                     NoteTimeoutMs);
            return;
        }
        core->deleteUserByI2PDestination(destination);
        askToDeleteStoredHistory(destination, name);
    });
}

void form_MainWindow::askToDeleteStoredHistory(const QString& destination, const QString& name)
{
    if (!core || !recorder || !recorder->hasStored(destination))
        return;
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Question;
    box.title = QStringLiteral("Delete contact");
    box.text = QStringLiteral("Delete the stored history of %1 as well?").arg(name);
    box.informativeText = QStringLiteral("Kept, it shows again if you add the contact again.");
    box.buttons = cUserInterface::Yes | cUserInterface::No;
    box.defaultButton = cUserInterface::No;
    box.modal = true;
    core->getUserInterface().ask(box, this, [this, destination](cUserInterface::Button answer) {
        if (answer == cUserInterface::Yes && recorder && !recorder->removeContact(destination))
            statusBar()->showMessage(QStringLiteral("The stored history could not be deleted."), NoteTimeoutMs);
    });
}

void form_MainWindow::SendFile()
{
    sendFileTo(currentDestination());
}

void form_MainWindow::sendFileTo(const QString& destination)
{
    if (!contactFor(destination))
        return;
    // "*" and not "*.*": on this system a name needs no dot, and every file must be offered.
    auto* dialog = new QFileDialog(this, QStringLiteral("Open File"), QStringLiteral("."),
                                   QStringLiteral("all Files (*)"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    connect(dialog, &QFileDialog::fileSelected, this, [this, destination](const QString& path) {
        if (core && !path.isEmpty())
            core->addNewFileSend(path, destination);
    });
    dialog->open();
}

void form_MainWindow::copyDestination()
{
    copyDestinationOf(currentDestination());
}

void form_MainWindow::copyDestinationOf(const QString& destination)
{
    if (!contactFor(destination))
        return;
    QGuiApplication::clipboard()->setText(destination);
    showInformation(QStringLiteral("The Destination is in the clipboard"));
}

void form_MainWindow::namingMe()
{
    const QString own = core ? core->getOwnDestination() : QString();
    if (own.isEmpty()) {
        showInformation(QStringLiteral("Your Client must be Online for that"));
        return;
    }
    QGuiApplication::clipboard()->setText(own);
    showInformation(QStringLiteral("Your Destination is in the clipboard"));
}

void form_MainWindow::openMyAddressDialog()
{
    // A closed one is hidden until its deletion: only a visible one counts.
    for (form_MyAddress* open : findChildren<form_MyAddress*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (open->isVisible()) {
            open->raise();
            open->activateWindow();
            return;
        }
    }
    auto* dialog = new form_MyAddress(core, this);
    connect(this, &form_MainWindow::closeAllWindows, dialog, &QWidget::close);
    dialog->show();
}

// ---------------------------------------------------------------- contact list

void form_MainWindow::eventUserChanged()
{
    // At once, not with the rebuild: a stranger's first message may follow in the same turn.
    watchContacts(true);
    // A reconnect tick or a flood of replies reports one change per contact; the list is
    // drawn once, when the burst is over.
    if (rebuildPending)
        return;
    rebuildPending = true;
    QMetaObject::invokeMethod(this, &form_MainWindow::rebuildContactList, Qt::QueuedConnection);
}

void form_MainWindow::rebuildContactList()
{
    rebuildPending = false;
    if (!core)
        return;
    QListWidget* list = form->listWidget;
    const QString keep = currentDestination();
    bool unread = false;
    int keepRow = -1;

    list->setUpdatesEnabled(false);
    list->clear();
    const QList<cUser*> users = core->getUserList();
    // Counts of contacts no longer listed go: a contact added again starts with none.
    if (!unreadCounts.isEmpty()) {
        for (auto it = unreadCounts.begin(); it != unreadCounts.end();)
            it = core->getUserByI2PDestination(it.key()) ? std::next(it) : unreadCounts.erase(it);
    }
    for (cUser* contact : users) {
        watch(contact);
        const int count = unreadCounts.value(contact->getI2PDestination());
        auto* item = new QListWidgetItem(count > 0 ? QStringLiteral("%1 (%2)").arg(contact->getName()).arg(count)
                                                   : contact->getName());
        item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        item->setData(DestinationRole, contact->getI2PDestination());
        if (count > 0) {
            QFont bold = list->font();
            bold.setBold(true);
            item->setFont(bold);
            item->setToolTip(count == 1 ? QStringLiteral("1 unread message")
                                        : QStringLiteral("%1 unread messages").arg(count));
        }
        if (contact->getHaveNewUnreadMessages() || count > 0) {
            item->setIcon(icon(":/icons/send.png"));
            unread = true;
        } else {
            item->setIcon(StateIcons::icon(StateIcons::contactIconPath(contact->getOnlineState())));
        }
        list->addItem(item);
        if (!keep.isEmpty() && contact->getI2PDestination() == keep)
            keepRow = list->count() - 1;
    }
    if (keepRow >= 0)
        list->setCurrentRow(keepRow);
    list->setUpdatesEnabled(true);

    if (trayIcon)
        trayIcon->setIcon(icon(unread ? ":/icons/send.png" : ":/icons/userblue24.png"));
    updateTrayToolTip();
}

QString form_MainWindow::currentDestination() const
{
    const QListWidgetItem* item = form->listWidget->currentItem();
    return item ? item->data(DestinationRole).toString() : QString();
}

cUser* form_MainWindow::contactFor(const QString& destination) const
{
    if (!core || destination.isEmpty())
        return nullptr;
    return core->getUserByI2PDestination(destination);
}

void form_MainWindow::connecttreeWidgetCostumPopupMenu(QPoint point)
{
    QListWidget* list = form->listWidget;
    if (list->count() == 0)
        return;
    QListWidgetItem* item = list->itemAt(point);
    if (!item)
        item = list->currentItem();
    const QString destination = item ? item->data(DestinationRole).toString() : QString();
    const cUser* contact = contactFor(destination);
    if (!contact)
        return;

    // Not exec(): the menu must not hold a nested event loop while core events arrive. Each
    // entry remembers its contact, whatever happens to the list meanwhile. Entries keep their
    // places: one that cannot be used now is disabled, never left out, so a hand that knows
    // the menu does not hit Delete where SendFile was.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto add = [this, menu, destination](const QString& text, void (form_MainWindow::*act)(const QString&)) {
        QAction* action = menu->addAction(text);
        connect(action, &QAction::triggered, this, [this, destination, act] { (this->*act)(destination); });
        return action;
    };
    add(QStringLiteral("Chat"), &form_MainWindow::openChatFor);
    QAction* sendFile = add(QStringLiteral("SendFile"), &form_MainWindow::sendFileTo);
    const bool online = contact->getConnectionStatus() == ONLINE;
    sendFile->setEnabled(online);
    if (!online)
        sendFile->setToolTip(QStringLiteral("%1 is not online").arg(shortName(contact->getName())));
    menu->setToolTipsVisible(true);
    menu->addSeparator();
    add(QStringLiteral("Rename"), &form_MainWindow::renameContact);
    add(QStringLiteral("Delete"), &form_MainWindow::deleteContact);
    add(QStringLiteral("Copy Destination"), &form_MainWindow::copyDestinationOf);
    menu->popup(QCursor::pos());
}

// ---------------------------------------------------------------- unread, notifications

void form_MainWindow::setDesktopNotifier(std::unique_ptr<DesktopNotifier> replacement)
{
    notifier = std::move(replacement);
}

void form_MainWindow::watchContacts(bool onlyIfNew)
{
    if (!core)
        return;
    const QList<cUser*> users = core->getUserList();
    // A chat flood reports a change per message: the core adds contacts at the end of its
    // list, so a watched last contact means nothing is new, and the check costs one lookup.
    if (onlyIfNew && (users.isEmpty() || watchedContacts.contains(users.last())))
        return;
    for (cUser* contact : users)
        watch(contact);
}

void form_MainWindow::watch(cUser* contact)
{
    if (watchedContacts.contains(contact))
        return;
    watchedContacts.insert(contact);
    connect(contact, &cUser::chatMessageRecived, this,
            [this, contact](const QString& message) { chatMessageArrived(contact, message); });
    connect(contact, &QObject::destroyed, this, [this, contact] { watchedContacts.remove(contact); });
}

form_ChatWidget* form_MainWindow::chatWindowOf(const cUser* contact) const
{
    if (!contact || !contact->getHaveAllreadyOneChatWindow())
        return nullptr;
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows)
        if (auto* chat = qobject_cast<form_ChatWidget*>(w); chat && chat->contact() == contact)
            return chat;
    return nullptr;
}

void form_MainWindow::chatMessageArrived(cUser* contact, const QString& message)
{
    if (!core)
        return;
    form_ChatWidget* chat = chatWindowOf(contact);
    if (chat && chat->isActiveWindow())
        return; // read as it arrives
    const QString destination = contact->getI2PDestination();
    ++unreadCounts[destination];
    // The body is parsed only for a notice that goes out: a flood must not cost a parse each.
    callAttention(destination, NotificationText::shortened(contact->getName(), NotificationText::MaxTitleChars),
                  [message] { return NotificationText::firstLineOf(message); }, chat != nullptr);
}

void form_MainWindow::fileOfferArrived(const QString& destination, const QString& fileName)
{
    if (!core)
        return;
    const cUser* contact = contactFor(destination);
    form_ChatWidget* chat = chatWindowOf(contact);
    if (chat && chat->isActiveWindow())
        return;
    const QString who = contact ? NotificationText::shortened(contact->getName(), NotificationText::MaxTitleChars)
                                : QStringLiteral("Someone not in your contacts");
    callAttention(
        destination, who,
        [fileName] {
            // As the offer's question shows it: hidden characters made visible, cut in the middle.
            return QStringLiteral("Offers you the file \u201C%1\u201D").arg(cFileTransferRecive::shownName(fileName));
        },
        chat != nullptr);
}

void form_MainWindow::callAttention(const QString& destination, const QString& title,
                                    const std::function<QString()>& body, bool hasChatWindow)
{
    // An open chat window asks for attention itself. Once is enough until the user is back:
    // each alert is a message to the window manager, and a flood would send thousands.
    if (!hasChatWindow && !alerted && !isActiveWindow() && notifier) {
        alerted = true;
        notifier->alert(this);
    }
    // "don't disturb" means it: the count and the hint stay, nothing pops up.
    if (!notificationsOn || notified.contains(destination) || core->getOnlineStatus() == USERDONT_DISTURB)
        return;
    notified.insert(destination);
    if (pendingNotices.isEmpty())
        QMetaObject::invokeMethod(this, &form_MainWindow::sendNotices, Qt::QueuedConnection);
    pendingNotices.append({destination, title, body()});
}

void form_MainWindow::sendNotices()
{
    const QList<Notice> notices = std::exchange(pendingNotices, {});
    if (notices.isEmpty() || !notifier)
        return;
    lastNoticeDestination = notices.last().destination;
    if (notices.size() == 1) {
        notifier->notify(notices.first().title, notices.first().body);
        return;
    }
    // Many at once (a reconnect delivering queued messages, strangers writing): one notice.
    QStringList names;
    for (const Notice& n : notices)
        if (!names.contains(n.title))
            names << n.title;
    const int shownNames = 3;
    QString who = QStringList(names.mid(0, shownNames)).join(QStringLiteral(", "));
    if (names.size() > shownNames)
        who += QStringLiteral(" and %1 more").arg(names.size() - shownNames);
    notifier->notify(QStringLiteral("PalaverKit"), NotificationText::shortened(QStringLiteral("News from ") + who,
                                                                               NotificationText::MaxBodyChars));
}

void form_MainWindow::windowActivated()
{
    QWidget* active = QApplication::activeWindow();
    if (!active || !core)
        return;
    if (active == this) {
        // The user is back: what comes next may be notified again.
        notified.clear();
        alerted = false;
        return;
    }
    if (auto* chat = qobject_cast<form_ChatWidget*>(active)) {
        notified.clear();
        alerted = false;
        if (chat->contact() && unreadCounts.contains(chat->contact()->getI2PDestination())) {
            markRead(chat->contact()->getI2PDestination());
            eventUserChanged();
        }
    }
}

void form_MainWindow::markRead(const QString& destination)
{
    unreadCounts.remove(destination);
    notified.remove(destination);
}

void form_MainWindow::updateTrayToolTip()
{
    if (!trayIcon)
        return;
    int unread = 0;
    for (const int count : std::as_const(unreadCounts))
        unread += count;
    QString tip = sessionTitle;
    if (unread == 1)
        tip += QStringLiteral("\n1 unread message");
    else if (unread > 1)
        tip += QStringLiteral("\n%1 unread messages").arg(unread);
    trayIcon->setToolTip(tip);
}

// ---------------------------------------------------------------- dropping files

cUser* form_MainWindow::dropTarget(const QPoint& pos) const
{
    const QListWidgetItem* item = form->listWidget->itemAt(pos);
    return item ? contactFor(item->data(DestinationRole).toString()) : nullptr;
}

bool form_MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != form->listWidget->viewport())
        return QMainWindow::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto* drag = static_cast<QDragEnterEvent*>(event);
        // Taken in as long as it brings URLs; where it may land decides on each move.
        if (drag->mimeData()->hasUrls())
            drag->acceptProposedAction();
        else
            drag->ignore();
        return true;
    }
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        const QPoint pos = drag->position().toPoint();
        if (const cUser* contact = dropTarget(pos); contact && drag->mimeData()->hasUrls()) {
            form->listWidget->setCurrentItem(form->listWidget->itemAt(pos));
            drag->acceptProposedAction();
        } else {
            drag->ignore();
        }
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const cUser* contact = dropTarget(drop->position().toPoint());
        if (!contact || !drop->mimeData()->hasUrls()) {
            drop->ignore();
            return true;
        }
        drop->acceptProposedAction();
        filesDropped(drop->mimeData()->urls(), contact->getI2PDestination());
        return true;
    }
    default:
        return QMainWindow::eventFilter(watched, event);
    }
}

void form_MainWindow::filesDropped(const QList<QUrl>& urls, const QString& destination)
{
    const cUser* contact = contactFor(destination);
    if (!contact)
        return;
    const QString name = shortName(contact->getName());
    if (contact->getConnectionStatus() != ONLINE) {
        statusBar()->showMessage(QStringLiteral("%1 is not online; nothing was sent.").arg(name), NoteTimeoutMs);
        return;
    }
    QStringList refused;
    int sent = 0;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) {
            refused << QStringLiteral("%1 is not a file on this computer").arg(url.toDisplayString());
            continue;
        }
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        const QString shown = info.fileName().isEmpty() ? path : info.fileName();
        switch (sendable(info)) {
        case Sendable::Folder: refused << QStringLiteral("%1 is a folder; only files can be sent").arg(shown); break;
        case Sendable::Missing: refused << QStringLiteral("%1 does not exist").arg(shown); break;
        case Sendable::NotRegular: refused << QStringLiteral("%1 is not a regular file").arg(shown); break;
        case Sendable::Unreadable: refused << QStringLiteral("%1 cannot be read").arg(shown); break;
        case Sendable::File:
            core->addNewFileSend(info.absoluteFilePath(), destination);
            ++sent;
            break;
        }
    }
    if (refused.isEmpty())
        return;
    // One line for the whole drop: the first reason, and how many more there are.
    QString line = refused.first();
    if (refused.size() > 1)
        line += QStringLiteral(" (and %1 more not sent)").arg(refused.size() - 1);
    line += sent > 0 ? QStringLiteral("; %1 sent to %2.").arg(sent == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(sent), name)
                     : QStringLiteral("; nothing was sent.");
    statusBar()->showMessage(line, NoteTimeoutMs);
    core->log(QStringLiteral("<-- Dropped on %1: %2 -->\n").arg(name, refused.join(QStringLiteral("; "))));
}

// ---------------------------------------------------------------- own state

void form_MainWindow::setSelectorEntries(const QStringList& texts)
{
    updatingSelector = true;
    QComboBox* combo = form->comboBox;
    combo->clear();
    for (const QString& text : texts) {
        QIcon entryIcon;
        for (const SelectorEntry& e : selectorIcons)
            if (text == QLatin1String(e.text))
                entryIcon = icon(e.icon);
        combo->addItem(entryIcon, text);
    }
    combo->setCurrentIndex(0);
    updatingSelector = false;
}

void form_MainWindow::selectSelectorEntry(int index)
{
    updatingSelector = true;
    form->comboBox->setCurrentIndex(index);
    updatingSelector = false;
}

void form_MainWindow::OnlineStateChanged()
{
    if (!core)
        return;
    // The selector shows the core's state, whatever it showed before: the router may go (and
    // the state fall back to TryToConnect) while the six entries are shown, and a chosen state
    // may come back after it. The refill chooses nothing (updatingSelector), so the state the
    // user chose stays the core's to keep.
    const ONLINESTATE state = core->getOnlineStatus();
    QStringList entries;
    switch (state) {
    case USEROFFLINE:
        entries = QStringList{QStringLiteral("Offline"), QStringLiteral("TryToConnect")};
        break;
    case USERTRYTOCONNECT:
        entries = QStringList{QStringLiteral("TryToConnect"), QStringLiteral("Offline")};
        break;
    default:
        entries = onlineEntries;
        break;
    }
    QString current;
    for (const auto& choice : stateChoices)
        if (choice.state == state)
            current = QLatin1String(choice.text);
    if (current.isEmpty())
        return; // a value outside the enumeration: leave the selector as it is
    QStringList shown;
    for (int i = 0; i < form->comboBox->count(); ++i)
        shown << form->comboBox->itemText(i);
    if (shown != entries)
        setSelectorEntries(entries);
    selectSelectorEntry(int(entries.indexOf(current)));
}

void form_MainWindow::onlineComboBoxChanged()
{
    if (updatingSelector || !core)
        return;
    const QString text = form->comboBox->currentText();
    for (const auto& choice : stateChoices) {
        if (!text.contains(QLatin1String(choice.text)))
            continue;
        if (core->getOnlineStatus() == choice.state)
            return;
        if (choice.state == USEROFFLINE && core->isFileTransferActive()) {
            showTransferActive();
            OnlineStateChanged();
            return;
        }
        core->setOnlineStatus(choice.state);
        // The core may keep a choice for later instead of taking it on now (no session yet):
        // the selector says what is, not what was asked for.
        OnlineStateChanged();
        return;
    }
}

// ---------------------------------------------------------------- tray, sound, visibility

void form_MainWindow::muteSound()
{
    if (soundMuted) {
        soundAction->setIcon(icon(":/icons/sound.png"));
        soundAction->setText(QStringLiteral("Sound on"));
        soundMuted = false;
    } else {
        soundAction->setIcon(icon(":/icons/sound_off.png"));
        soundAction->setText(QStringLiteral("Sound off"));
        soundMuted = true;
    }
    if (core)
        core->MuteSound(soundMuted);
}

void form_MainWindow::updateMenu()
{
    showHideAction->setText(isVisible() ? QStringLiteral("Hide") : QStringLiteral("Show"));
}

void form_MainWindow::toggleVisibilitycontextmenu()
{
    if (isVisible())
        hide();
    else
        show();
}

void form_MainWindow::toggleVisibility(QSystemTrayIcon::ActivationReason e)
{
    if (e != QSystemTrayIcon::Trigger && e != QSystemTrayIcon::DoubleClick)
        return;
    if (!isHidden()) {
        hide();
        return;
    }
    show();
    if (isMinimized()) {
        if (isMaximized())
            showMaximized();
        else
            showNormal();
    }
    raise();
    activateWindow();
}

// ---------------------------------------------------------------- closing

void form_MainWindow::closeEvent(QCloseEvent* event)
{
    if (closingApplication) {
        event->accept();
        return;
    }
    // Without a tray to come back from, a hidden window could never be shown again.
    if (trayIcon && trayIcon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
        event->ignore();
        return;
    }
    if (shutDown())
        event->accept();
    else
        event->ignore();
}

void form_MainWindow::closeApplication()
{
    if (shutDown())
        close();
}

bool form_MainWindow::shutDown()
{
    if (closingApplication)
        return true;
    if (core && core->isFileTransferActive()) {
        showTransferActive();
        return false;
    }
    emit closeAllWindows();
    cCore* dying = core;
    core = nullptr;
    delete std::exchange(recorder, nullptr); // it listens to the core's contacts
    if (dying) {
        disconnect(dying, nullptr, this, nullptr);
        delete dying;
    }
    delete trayIcon;
    trayIcon = nullptr;
    closingApplication = true;
    return true;
}

void form_MainWindow::showInformation(const QString& text)
{
    WindowBoxes::Box box;
    box.icon = QMessageBox::Information;
    box.text = text;
    box.button = QMessageBox::Close;
    WindowBoxes::show(box, this);
}

void form_MainWindow::showTransferActive()
{
    WindowBoxes::Box box;
    box.icon = QMessageBox::Information;
    box.informativeText = QStringLiteral("Sorry a Filetransfer or Filerecive ist active,\nClosing aborted");
    WindowBoxes::show(box);
}
