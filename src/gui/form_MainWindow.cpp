#include "gui/form_MainWindow.h"

#include "core/cCore.h"
#include "core/cUserConnectThread.h"
#include "gui/StartStyle.h"
#include "gui/StateIcons.h"
#include "gui/WindowBoxes.h"
#include "gui/form_ChatWidget.h"
#include "gui/form_DebugMessages.h"
#include "gui/form_HelpDialog.h"
#include "gui/form_RenameWindow.h"
#include "gui/form_newUserWindow.h"
#include "gui/form_settingsgui.h"
#include "protocol/ProtocolConstants.h"
#include "protocol/cUser.h"

#include "ui_form_MainWindow.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>

namespace {

const int DestinationRole = Qt::UserRole;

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
    StartStyle::apply(appDirectory);
    buildTray();
    core = transport ? new cCore(appDirectory, ui, transport, soundPlayer) : new cCore(appDirectory, ui);
    setSelectorEntries({QStringLiteral("TryToConnect"), QStringLiteral("Offline")});
    addToolBarActions();
    closingApplication = false;
    soundMuted = false;

    connect(core, &cCore::eventUserChanged, this, &form_MainWindow::eventUserChanged);
    connect(core, &cCore::eventOnlineStatusChanged, this, &form_MainWindow::OnlineStateChanged);
    // Why we are not online (no router, a lost connection, a refused session), in plain words.
    connect(core, &cCore::eventStatusTextChanged, this, [this] { statusBar()->showMessage(core->getStatusText()); });
    statusBar()->showMessage(core->getStatusText());
    connect(form->listWidget, &QListWidget::itemDoubleClicked, this, &form_MainWindow::openChatDialog);
    connect(form->listWidget, &QWidget::customContextMenuRequested, this,
            &form_MainWindow::connecttreeWidgetCostumPopupMenu);
    connect(form->comboBox, &QComboBox::currentIndexChanged, this, &form_MainWindow::onlineComboBoxChanged);

    rebuildContactList();
}

form_MainWindow::~form_MainWindow()
{
    if (core) {
        // No window that points into the core may outlive it.
        emit closeAllWindows();
        disconnect(core, nullptr, this, nullptr);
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
    if (trayIcon)
        trayIcon->setToolTip(windowTitle());
    // The two demo instances list each other: try at once instead of at the first
    // reconnect tick, half a minute later.
    connect(core, &cCore::eventOnlineStatusChanged, this, [this] {
        if (core && core->getOnlineStatus() == USERONLINE)
            core->getUserConnectThread()->update();
    });
}

void form_MainWindow::buildTray()
{
    trayMenu = new QMenu(this);
    showHideAction = trayMenu->addAction(icon(":/icons/userblue24.png"), QStringLiteral("Show/Hide"));
    connect(showHideAction, &QAction::triggered, this, &form_MainWindow::toggleVisibilitycontextmenu);
    soundAction = trayMenu->addAction(icon(":/icons/sound.png"), QStringLiteral("Sound on"));
    connect(soundAction, &QAction::triggered, this, &form_MainWindow::muteSound);
    trayMenu->addSeparator();
    trayMenu->addSeparator();
    QAction* quit = trayMenu->addAction(icon(":/icons/exit.png"), QStringLiteral("&Quit"));
    connect(quit, &QAction::triggered, this, &form_MainWindow::closeApplication);
    connect(trayMenu, &QMenu::aboutToShow, this, &form_MainWindow::updateMenu);

    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setToolTip(QStringLiteral("PalaverKit"));
    trayIcon->setContextMenu(trayMenu);
    trayIcon->setIcon(icon(":/icons/userblue24.png"));
    connect(trayIcon, &QSystemTrayIcon::activated, this, &form_MainWindow::toggleVisibility);
    trayIcon->show();
}

void form_MainWindow::addToolBarActions()
{
    const struct
    {
        const char* text;
        const char* icon;
        void (form_MainWindow::*slot)();
    } actions[] = {
        {"add User", ":/icons/add_user.png", &form_MainWindow::openAdduserWindow},
        {"Settings", ":/icons/settings.png", &form_MainWindow::openConfigWindow},
        {"DebugMessages", ":/icons/status_unknown.png", &form_MainWindow::openDebugMessagesWindow},
        {"ME", ":/icons/editcopy.png", &form_MainWindow::namingMe},
        {"Close", ":/icons/exit.png", &form_MainWindow::closeApplication},
        {"About", ":/icons/about.png", &form_MainWindow::openAboutDialog},
    };
    for (const auto& a : actions) {
        QAction* action = form->toolBar->addAction(icon(a.icon), QLatin1String(a.text));
        connect(action, &QAction::triggered, this, a.slot);
    }
}

// ---------------------------------------------------------------- windows

void form_MainWindow::openConfigWindow()
{
    auto* dialog = new form_settingsgui(core->getAppDirectory());
    connect(this, &form_MainWindow::closeAllWindows, dialog, &QWidget::close);
    dialog->show();
}

void form_MainWindow::openDebugMessagesWindow()
{
    auto* window = new form_DebugMessages(core);
    connect(this, &form_MainWindow::closeAllWindows, window, &QWidget::close);
    window->show();
}

void form_MainWindow::openAboutDialog()
{
    auto* dialog = new form_HelpDialog(core->getAppDirectory(), CLIENT_VERSION, CHAT_PROTOCOL_VERSION);
    connect(this, &form_MainWindow::closeAllWindows, dialog, &QWidget::close);
    dialog->show();
}

void form_MainWindow::openAdduserWindow()
{
    if (!core)
        return;
    auto* dialog = new form_newUserWindow(core);
    connect(this, &form_MainWindow::closeAllWindows, dialog, &QWidget::close);
    dialog->show();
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
    if (contact->getHaveAllreadyOneChatWindow()) {
        showInformation(QStringLiteral("Only one Chatwindows for each User"));
        return;
    }
    auto* chat = new form_ChatWidget(contact);
    connect(this, &form_MainWindow::closeAllWindows, chat, &QWidget::close);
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
    dialog->show();
}

void form_MainWindow::deleteUserClicked()
{
    deleteContact(currentDestination());
}

void form_MainWindow::deleteContact(const QString& destination)
{
    if (contactFor(destination))
        core->deleteUserByI2PDestination(destination);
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

// ---------------------------------------------------------------- contact list

void form_MainWindow::eventUserChanged()
{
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
    for (const cUser* contact : users) {
        auto* item = new QListWidgetItem(contact->getName());
        item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        item->setData(DestinationRole, contact->getI2PDestination());
        if (contact->getHaveNewUnreadMessages()) {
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
    // entry remembers its contact, whatever happens to the list meanwhile.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto add = [this, menu, destination](const QString& text, void (form_MainWindow::*act)(const QString&)) {
        QAction* action = menu->addAction(text);
        connect(action, &QAction::triggered, this, [this, destination, act] { (this->*act)(destination); });
    };
    add(QStringLiteral("Chat"), &form_MainWindow::openChatFor);
    if (contact->getConnectionStatus() == ONLINE)
        add(QStringLiteral("SendFile"), &form_MainWindow::sendFileTo);
    menu->addSeparator();
    add(QStringLiteral("Rename"), &form_MainWindow::renameContact);
    add(QStringLiteral("Delete"), &form_MainWindow::deleteContact);
    add(QStringLiteral("Copy Destination"), &form_MainWindow::copyDestinationOf);
    menu->popup(QCursor::pos());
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
    switch (core->getOnlineStatus()) {
    case USERONLINE:
        setSelectorEntries(onlineEntries);
        break;
    case USEROFFLINE:
        setSelectorEntries({QStringLiteral("Offline"), QStringLiteral("TryToConnect")});
        break;
    case USERWANTTOCHAT:
        selectSelectorEntry(1);
        break;
    case USERAWAY:
        selectSelectorEntry(2);
        break;
    case USERDONT_DISTURB:
        selectSelectorEntry(3);
        break;
    case USERINVISIBLE:
        selectSelectorEntry(4);
        break;
    case USERTRYTOCONNECT: {
        // Only moves back a refused choice: the entry is already current otherwise.
        const int index = form->comboBox->findText(QStringLiteral("TryToConnect"));
        if (index >= 0)
            selectSelectorEntry(index);
        break;
    }
    }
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
