#include "gui/form_ChatWidget.h"

#include "core/cHistoryRecorder.h"
#include "filetransfer/SendableFile.h"
#include "gui/ChatEventEater.h"
#include "gui/DesktopNotifier.h"
#include "gui/SafeRichText.h"
#include "gui/StateIcons.h"
#include "protocol/cPacketManager.h"
#include "protocol/cProtocol.h"
#include "protocol/cUser.h"

#include "ui_form_ChatWidget.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeData>
#include <QShowEvent>
#include <QColorDialog>
#include <QFontDatabase>
#include <QFontDialog>
#include <QFontInfo>
#include <QPixmap>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QScrollBar>
#include <QToolButton>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

namespace {

struct TitleWord
{
    QString word;
    QString icon;
};

// The word and icon of the title for a contact's state; empty for a value outside the enumeration.
TitleWord titleWordFor(int state)
{
    switch (state) {
    case USERONLINE: return {QStringLiteral("online"), QStringLiteral(":/icons/green.png")};
    case USERWANTTOCHAT: return {QStringLiteral("want to chat"), QStringLiteral(":/icons/chatty.png")};
    case USERAWAY: return {QStringLiteral("away"), QStringLiteral(":/icons/xa.png")};
    case USERDONT_DISTURB: return {QStringLiteral("don't disturb"), QStringLiteral(":/icons/dnd.png")};
    case USEROFFLINE:
    case USERINVISIBLE:
    case USERTRYTOCONNECT: return {QStringLiteral("offline"), QStringLiteral(":/icons/red.png")};
    default: return {};
    }
}

constexpr int MaxFrameBytes = cPacketManager::MaxBodyLength;
// A chat packet's body is its four-character tag, then the message.
constexpr int TagBytes = 4;

qsizetype frameBytes(const QString& html)
{
    return TagBytes + cProtocol::wireText(html).size();
}

QString sizeText(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KiB").arg(double(bytes) / 1024, 0, 'f', 1);
    return QStringLiteral("%1 MiB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
}

// Positions [from, to) of a message, as a document of its own.
QString partHtml(QTextDocument* message, int from, int to)
{
    QTextCursor range(message);
    range.setPosition(from);
    range.setPosition(to, QTextCursor::KeepAnchor);
    QTextDocument part;
    part.setDefaultFont(message->defaultFont());
    QTextCursor(&part).insertFragment(range.selection());
    return part.toHtml();
}

// The end of the longest part from `from` on that fits a frame; `from` when not even one
// character does. Interpolates between what fits and what does not, since the markup grows
// about evenly with the text, and halves the range when that does not narrow it enough.
int longestFittingPart(QTextDocument* message, int from, int end)
{
    int low = from;
    qsizetype lowBytes = frameBytes(partHtml(message, from, from));
    // Every character costs at least one byte.
    int high = qMin(end, from + MaxFrameBytes);
    qsizetype highBytes = frameBytes(partHtml(message, from, high));
    if (highBytes <= MaxFrameBytes)
        return high;
    bool bisect = false;
    while (high - low > 1) {
        const int span = high - low;
        int probe = low + span / 2;
        if (!bisect && highBytes > lowBytes)
            probe = low + int(qint64(span) * (MaxFrameBytes - lowBytes) / (highBytes - lowBytes)) + 1;
        probe = qBound(low + 1, probe, high - 1);
        const qsizetype bytes = frameBytes(partHtml(message, from, probe));
        if (bytes <= MaxFrameBytes) {
            low = probe;
            lowBytes = bytes;
        } else {
            high = probe;
            highBytes = bytes;
        }
        bisect = !bisect && (high - low) * 2 > span;
    }
    return low;
}

bool isLineEnd(QChar c)
{
    return c == QChar::ParagraphSeparator || c == QChar::LineSeparator;
}

} // namespace

QStringList form_ChatWidget::messageParts(QTextDocument* message)
{
    QStringList parts;
    const int end = message->characterCount() - 1;
    int from = 0;
    while (from < end) {
        const int longest = longestFittingPart(message, from, end);
        if (longest == from)
            return {};
        int cut = longest;
        int next = longest;
        if (longest < end) {
            // A line end or a space in the second half of the part, the last one there.
            const int nearest = from + (longest - from) / 2;
            cut = -1;
            for (int p = longest; p > nearest && cut < 0; --p) {
                if (isLineEnd(message->characterAt(p - 1)) && p - 1 > from) {
                    cut = p - 1; // the line break itself goes with neither part
                    next = p;
                }
            }
            for (int p = longest; p > nearest && cut < 0; --p) {
                if (message->characterAt(p - 1).isSpace())
                    cut = next = p;
            }
            if (cut < 0) {
                // Else between two characters as the reader sees them: never inside a
                // surrogate pair, nor between a letter and its accents.
                const QTextBlock block = message->findBlock(longest);
                QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, block.text());
                finder.setPosition(longest - block.position());
                if (!finder.isAtBoundary())
                    finder.toPreviousBoundary();
                cut = block.position() + int(finder.position());
                if (cut <= from) {
                    // One "character" of accents longer than a part: code points, at least.
                    cut = longest;
                    if (message->characterAt(cut).isLowSurrogate() && message->characterAt(cut - 1).isHighSurrogate())
                        --cut;
                    if (cut <= from)
                        return {};
                }
                next = cut;
            }
        }
        QTextCursor range(message);
        range.setPosition(from);
        range.setPosition(cut, QTextCursor::KeepAnchor);
        // A part of nothing but line breaks and spaces says nothing.
        if (!range.selectedText().trimmed().isEmpty())
            parts.append(partHtml(message, from, cut));
        from = next;
    }
    return parts;
}

form_ChatWidget::form_ChatWidget(cUser* user, QWidget* parent) : QWidget(parent), form(new Ui::form_chatwidget), user(user)
{
    form->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    // Closing a chat while the main window sits in the tray must not end the application.
    setAttribute(Qt::WA_QuitOnClose, false);

    user->setHaveAllreadyOneChatWindow(true);

    eventEater = new ChatEventEater(this);
    connect(eventEater, &ChatEventEater::sendMessage, form->send, &QPushButton::click);
    form->message->installEventFilter(eventEater);

    // Files dropped anywhere on the window go to the contact; the editor and the view would
    // otherwise take them as text. Other drops (text) are theirs as before.
    setAcceptDrops(true);
    form->message->viewport()->installEventFilter(this);
    form->chat->viewport()->installEventFilter(this);

    renderTimer.setSingleShot(true);
    connect(&renderTimer, &QTimer::timeout, this, &form_ChatWidget::renderHistory);
    connect(user, &cUser::newMessageRecived, this, &form_ChatWidget::newMessageRecived);
    connect(user, &cUser::newIncomingMessageRecived, this, &form_ChatWidget::incomingMessage);
    arrivalTimer.setSingleShot(true);
    connect(&arrivalTimer, &QTimer::timeout, this, &form_ChatWidget::announceArrival);
    connect(user, &cUser::messageStateChanged, this, [this](qint64 line, MessageState) { showMessageState(line); });
    connect(form->chat, &ChatView::noteClicked, this, &form_ChatWidget::noteClicked);
    connect(user, &cUser::OnlineStateChanged, this, &form_ChatWidget::changeWindowsTitle);
    // Losing the stream makes the contact offline without a state report.
    connect(user, &cUser::connectionStatusChanged, this, &form_ChatWidget::changeWindowsTitle);
    connect(this, &form_ChatWidget::sendChatMessage, user, &cUser::sendChatMessage);
    connect(form->message, &QTextEdit::cursorPositionChanged, this, &form_ChatWidget::WorkAround);
    connect(user, &QObject::destroyed, this, &QWidget::close);

    // The contact keeps the font as it is, should it be installed later.
    textFont = installedFont(user->getTextFont());
    textColor = user->getTextColor();
    paintColorButton();

    connect(form->send, &QPushButton::clicked, this, &form_ChatWidget::sendMessageSignal);
    connect(form->txtColor, &QToolButton::clicked, this, &form_ChatWidget::setTextColor);
    connect(form->txtBold, &QToolButton::clicked, this, &form_ChatWidget::setBold);
    connect(form->txtFont, &QToolButton::clicked, this, &form_ChatWidget::setFont);
    connect(form->sendFileButton, &QToolButton::clicked, this, &form_ChatWidget::chooseFiles);

    form->message->setTextColor(textColor);
    form->message->setCurrentFont(textFont);

    resize(450, 400);
    changeWindowsTitle();
    newMessageRecived();
}

form_ChatWidget::~form_ChatWidget()
{
    releaseContact();
    delete form;
}

void form_ChatWidget::sendMessageSignal()
{
    if (form->message->toPlainText().isEmpty())
        return;
    QStringList parts{form->message->toHtml()};
    if (frameBytes(parts.first()) > MaxFrameBytes) {
        const QString html = parts.first();
        // A first look at the size spares cutting what could never go.
        bool tooMany = frameBytes(html) > qint64(MaxMessageParts) * MaxFrameBytes;
        parts = !tooMany && takesParts() ? messageParts(form->message->document()) : QStringList();
        if (parts.size() > MaxMessageParts) {
            tooMany = true;
            parts.clear();
        }
        if (parts.isEmpty()) {
            // The text stays where it is, so the user can shorten it.
            form->sendNotice->setText(tooLongReason(html, tooMany));
            form->sendNotice->show();
            return;
        }
    }
    form->sendNotice->hide();
    form->sendNotice->clear();
    sending = true;
    for (const QString& part : std::as_const(parts))
        emit sendChatMessage(part);
    sending = false;
    form->message->clear();
}

bool form_ChatWidget::isReachable() const
{
    return user && user->getConnectionStatus() == ONLINE && user->getOnlineState() != USEROFFLINE &&
           user->getOnlineState() != USERINVISIBLE;
}

bool form_ChatWidget::takesParts() const
{
    // Only a peer that speaks our extensions is known to take a long text in parts.
    return isReachable() && !user->getPeerFeatures().isEmpty();
}

QString form_ChatWidget::tooLongReason(const QString& html, bool tooManyParts) const
{
    const QString size = sizeText(frameBytes(html));
    const QString name = user ? user->getName() : QString();
    if (tooManyParts)
        return QStringLiteral("This message is too long to send, even in parts (%1; at most %2 parts of 65535 bytes "
                              "each). Shorten it, or send it as a file.")
            .arg(size)
            .arg(MaxMessageParts);
    if (!isReachable())
        return QStringLiteral("This message is too long to send now (%1; one message holds at most 65535 bytes). "
                              "It can go in several parts once %2 is online, if %2 uses PalaverKit.")
            .arg(size, name);
    if (!takesParts())
        return QStringLiteral("This message is too long to send (%1; one message holds at most 65535 bytes), and "
                              "%2's client cannot take it in several parts. Shorten it, or send it as a file.")
            .arg(size, name);
    return QStringLiteral("This message is too long to send (%1), and it cannot be cut into parts of at most "
                          "65535 bytes each. Shorten it, or send it as a file.")
        .arg(size);
}

void form_ChatWidget::addMessage(QString text)
{
    form->chat->appendEntry(text);
}

void form_ChatWidget::setTextColor()
{
    auto* dialog = new QColorDialog(Qt::black, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Cancel emits nothing, so the colour stays as it was.
    connect(dialog, &QColorDialog::colorSelected, this, &form_ChatWidget::applyColor);
    dialog->open();
}

void form_ChatWidget::applyColor(const QColor& color)
{
    if (!color.isValid())
        return;
    textColor = color;
    paintColorButton();
    if (user)
        user->setTextColor(textColor);
    form->message->setTextColor(textColor);
}

void form_ChatWidget::newMessageRecived()
{
    if (!user)
        return;
    // The window shows the history, so nothing in it is unread, rendered yet or not.
    user->getChatHistory();
    if (sending || !sinceRendering.isValid() ||
        (!renderTimer.isActive() && sinceRendering.elapsed() >= RenderPauseMs)) {
        renderHistory();
        return;
    }
    if (!renderTimer.isActive())
        renderTimer.start(int(qBound(qint64(0), RenderPauseMs - sinceRendering.elapsed(), qint64(RenderPauseMs))));
}

void form_ChatWidget::setStoredHistory(cHistoryRecorder* history)
{
    recorder = history;
    storedLines.clear();
    storedKinds.clear();
    oldestStoredId = 0;
    storedComplete = !recorder;
    if (!recorder)
        return;
    buildHistoryBar();
    connect(form->chat->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (value == form->chat->verticalScrollBar()->minimum() && !storedComplete)
            loadStoredPage();
    });
    if (loadStoredPage())
        return;
    renderHistory();
}

void form_ChatWidget::buildHistoryBar()
{
    if (searchField)
        return;
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("historyBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    searchField = new QLineEdit(bar);
    searchField->setObjectName(QStringLiteral("historySearchField"));
    searchField->setPlaceholderText(QStringLiteral("Search the stored history (Return)"));
    searchField->setClearButtonEnabled(true);
    deleteHistoryButton = new QToolButton(bar);
    deleteHistoryButton->setObjectName(QStringLiteral("deleteHistoryButton"));
    deleteHistoryButton->setText(QStringLiteral("Delete history\u2026"));
    deleteHistoryButton->setToolTip(QStringLiteral("Delete what is stored on this computer of this contact's chat"));
    row->addWidget(searchField, 1);
    row->addWidget(deleteHistoryButton);
    searchResults = new QListWidget(this);
    searchResults->setObjectName(QStringLiteral("historySearchResults"));
    searchResults->setMaximumHeight(140);
    searchResults->hide();

    // Above the conversation, which keeps the rest of the window.
    form->gridLayout->removeWidget(form->splitter);
    form->gridLayout->addWidget(bar, 0, 0);
    form->gridLayout->addWidget(searchResults, 1, 0);
    form->gridLayout->addWidget(form->splitter, 2, 0);
    form->gridLayout->setRowStretch(2, 1);

    connect(searchField, &QLineEdit::returnPressed, this, &form_ChatWidget::searchHistory);
    connect(searchField, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (text.isEmpty())
            searchResults->hide();
    });
    connect(deleteHistoryButton, &QToolButton::clicked, this, &form_ChatWidget::askToDeleteHistory);
}

void form_ChatWidget::searchHistory()
{
    const QString needle = searchField->text().trimmed();
    searchResults->clear();
    if (!user || !recorder || needle.isEmpty()) {
        searchResults->hide();
        return;
    }
    const QVector<cHistoryStore::Message> found = recorder->search(user, needle, MaxSearchResults);
    for (const cHistoryStore::Message& m : found) {
        const QString who = m.direction == cHistoryStore::Direction::Outgoing ? QStringLiteral("Me") : user->getName();
        // Plain text only: a peer's markup is never rendered in the list.
        searchResults->addItem(QStringLiteral("%1  %2: %3")
                                   .arg(m.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")), who,
                                        NotificationText::firstLineOf(m.text, MaxAnnouncedLength)));
    }
    if (found.isEmpty()) {
        auto* none = new QListWidgetItem(QStringLiteral("No stored message contains \"%1\".").arg(needle));
        none->setFlags(Qt::NoItemFlags);
        searchResults->addItem(none);
    }
    searchResults->show();
}

void form_ChatWidget::askToDeleteHistory()
{
    if (deleteQuestion) {
        deleteQuestion->raise();
        return;
    }
    if (!user)
        return;
    deleteQuestion = new QMessageBox(QMessageBox::Question, QStringLiteral("Delete history"), QString(),
                                     QMessageBox::Yes | QMessageBox::No, this);
    // The name is the user's or the peer's own text: shown as it is, never as markup.
    deleteQuestion->setTextFormat(Qt::PlainText);
    deleteQuestion->setText(QStringLiteral("Delete the stored history of %1 on this computer? This cannot be undone.")
                                .arg(user->getName()));
    deleteQuestion->setDefaultButton(QMessageBox::No);
    deleteQuestion->setAttribute(Qt::WA_DeleteOnClose);
    deleteQuestion->setWindowModality(Qt::WindowModal);
    connect(deleteQuestion, &QMessageBox::finished, this, [this](int result) {
        if (result != QMessageBox::Yes || !user || !recorder)
            return;
        if (!recorder->removeContact(user->getI2PDestination())) {
            form->sendNotice->setText(QStringLiteral("The stored history could not be deleted."));
            form->sendNotice->show();
            return;
        }
        forgetStoredLines();
    });
    deleteQuestion->show(); // modal for the user, but no nested event loop
}

void form_ChatWidget::forgetStoredLines()
{
    storedLines.clear();
    storedKinds.clear();
    oldestStoredId = 0;
    storedComplete = true;
    searchResults->clear();
    searchResults->hide();
    form->chat->clearEntries();
    do
        renderHistory();
    while (user && form->chat->endLine() < user->getHistoryEnd());
}

bool form_ChatWidget::loadStoredPage()
{
    if (!user || !recorder || storedComplete)
        return false;
    const QVector<cHistoryStore::Message> page = recorder->earlier(user, StoredPageSize, oldestStoredId);
    if (page.size() < StoredPageSize)
        storedComplete = true;
    if (page.isEmpty())
        return false;
    oldestStoredId = page.first().id;
    QStringList lines;
    QVector<ChatView::Kind> kinds;
    for (const cHistoryStore::Message& m : page) {
        lines.append(cHistoryRecorder::historyLine(m, user->getName()));
        kinds.append(m.direction == cHistoryStore::Direction::Outgoing ? ChatView::Kind::Own : ChatView::Kind::Peer);
    }
    ChatView* view = form->chat;
    // The page goes on top of what is shown when that is exactly the lines after it.
    const bool continues = view->entryCount() > 0 &&
                           view->firstLine() == user->getFirstHistoryLine() - storedLines.size();
    storedLines = lines + storedLines;
    storedKinds = kinds + storedKinds;
    // What the user looked at stays in place.
    QScrollBar* bar = view->verticalScrollBar();
    const bool wasShown = view->entryCount() > 0;
    const int fromBottom = bar->maximum() - bar->value();
    if (continues)
        view->prependEntries(lines, [&kinds](qsizetype i) { return kinds.at(i); });
    else
        renderHistory(); // the view starts anew with the page on top
    // Each pass adds at least one line.
    while (user && view->endLine() < user->getHistoryEnd())
        renderHistory();
    if (wasShown) {
        const QSignalBlocker quiet(bar);
        bar->setValue(bar->maximum() - fromBottom);
    }
    return true;
}

void form_ChatWidget::renderHistory()
{
    renderTimer.stop();
    if (!user)
        return;
    const qint64 liveFirst = user->getFirstHistoryLine();
    // Stored lines stand before this run's first line, numbered down from it, so this run's
    // lines keep their numbers in the view.
    const qint64 stored = storedLines.size();
    const qint64 historyFirst = liveFirst - stored;
    const auto kindOf = [this, historyFirst, stored](qsizetype i) {
        if (i < stored)
            return storedKinds.at(i);
        switch (user->getHistoryLineKind(historyFirst + i)) {
        case cUser::LineKind::Received: return ChatView::Kind::Peer;
        case cUser::LineKind::Mine: return ChatView::Kind::Own;
        case cUser::LineKind::Notice: return ChatView::Kind::System;
        }
        return ChatView::Kind::Peer;
    };
    ChatView* view = form->chat;
    const qint64 added = view->showEntries(stored ? storedLines + user->getChatHistory() : user->getChatHistory(),
                                           historyFirst, kindOf, SliceBudgetMs);
    for (qint64 line = qMax(added, liveFirst); line < view->endLine(); ++line)
        if (user->getHistoryLineKind(line) != cUser::LineKind::Received)
            showMessageState(line);
    sinceRendering.start();
    if (view->endLine() < user->getHistoryEnd())
        renderTimer.start(0); // the rest in the next turn
}

void form_ChatWidget::showMessageState(qint64 line)
{
    if (!user || line < form->chat->firstLine() || line >= form->chat->endLine())
        return;
    switch (user->getMessageState(line)) {
    case MessageState::None:
        form->chat->setEntryNote(line, QString());
        break;
    case MessageState::Queued:
        form->chat->setEntryNote(line, QStringLiteral("\u25F7 queued "),
                                 QStringLiteral("The contact is offline: the message goes out when it comes back"));
        break;
    case MessageState::Sent:
        form->chat->setEntryNote(line, QStringLiteral("\u2713 "), QStringLiteral("Sent: handed to the router"));
        break;
    case MessageState::Delivered:
        form->chat->setEntryNote(line, QStringLiteral("\u2713\u2713 "),
                                 QStringLiteral("Delivered: the message is in the contact's chat"));
        break;
    case MessageState::NotConfirmed:
        form->chat->setEntryNote(line, QStringLiteral("\u26A0 not confirmed \u2014 send again "),
                                 QStringLiteral("No receipt came back: click to send the message again"),
                                 QStringLiteral("resend:%1").arg(line));
        break;
    }
}

void form_ChatWidget::noteClicked(const QString& action)
{
    if (!user || !action.startsWith(QLatin1String("resend:")))
        return;
    user->resendMessage(action.mid(7).toLongLong());
}

void form_ChatWidget::setBold(bool t)
{
    QFont font = form->message->currentFont();
    font.setWeight(t ? QFont::Bold : QFont::Normal);
    form->message->setCurrentFont(font);
}

void form_ChatWidget::setFont()
{
    auto* dialog = new QFontDialog(textFont, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFontDialog::fontSelected, this, &form_ChatWidget::applyFont);
    dialog->open();
}

void form_ChatWidget::applyFont(const QFont& font)
{
    textFont = font;
    if (user)
        user->setTextFont(textFont);
    // The whole font, style included, and the buttons say what it is: a button left on from
    // before would put its style back on the next message's first letter.
    QTextCharFormat format;
    format.setFont(textFont, QTextCharFormat::FontPropertiesAll);
    form->message->mergeCurrentCharFormat(format);
    const QFontInfo chosen(textFont);
    form->txtBold->setChecked(chosen.weight() >= QFont::Bold);
    form->txtItalic->setChecked(chosen.italic());
    form->txtUnder->setChecked(textFont.underline());
    form->message->setFocus();
}

QFont form_ChatWidget::installedFont(const QFont& wanted)
{
    // Asked for a family that is not there, fontconfig gives whatever it likes best (for
    // "Comic Sans MS" on Debian: a cursive script).
    if (QFontDatabase::hasFamily(wanted.family()))
        return wanted;
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont);
}

void form_ChatWidget::WorkAround()
{
    if (formattingFirstCharacter)
        return;
    QTextCursor cursor = form->message->textCursor();
    if (cursor.position() != 1 || form->message->toPlainText().size() != 1)
        return;
    formattingFirstCharacter = true;
    QTextCharFormat format;
    format.setFont(textFont);
    format.setForeground(textColor);
    // The tool buttons the user switched on before typing still count.
    if (form->txtBold->isChecked())
        format.setFontWeight(QFont::Bold);
    if (form->txtItalic->isChecked())
        format.setFontItalic(true);
    if (form->txtUnder->isChecked())
        format.setFontUnderline(true);
    cursor.select(QTextCursor::Document);
    cursor.mergeCharFormat(format);
    cursor.movePosition(QTextCursor::End);
    form->message->setTextCursor(cursor);
    formattingFirstCharacter = false;
}

void form_ChatWidget::changeWindowsTitle()
{
    if (!user)
        return;
    // Without a stream, or without a session of our own, the last report is no longer true.
    const bool reachable = user->getConnectionStatus() == ONLINE && ownState != USEROFFLINE &&
                           ownState != USERTRYTOCONNECT;
    const TitleWord title = titleWordFor(reachable ? int(user->getOnlineState()) : int(USEROFFLINE));
    setWindowTitle(QStringLiteral("Chat with: ") + user->getName() + QStringLiteral("       (") + title.word +
                   QStringLiteral(")"));
    if (!title.icon.isEmpty())
        setWindowIcon(StateIcons::icon(title.icon));
}

void form_ChatWidget::incomingMessage()
{
    if (!user || isActiveWindow())
        return;
    // A notice of the core (a stream that ended) is no message to be told about.
    const qint64 newest = user->getHistoryEnd() - 1;
    if (user->getHistoryLineKind(newest) != cUser::LineKind::Received)
        return;
    arrivalLine = newest;
    // A burst that came in one read is announced once, with its newest message.
    if (!arrivalTimer.isActive())
        arrivalTimer.start(0);
}

void form_ChatWidget::announceArrival()
{
    if (!user || isActiveWindow() || arrivalLine < user->getFirstHistoryLine())
        return;
    const QString line = user->getChatHistory().at(arrivalLine - user->getFirstHistoryLine());
    // The line is Name + "(hh:mm:ss): " + the peer's HTML + "<br>".
    const qsizetype start = user->getName().size() + QStringLiteral("(hh:mm:ss): ").size();
    QString html = line.mid(start);
    if (html.endsWith(QLatin1String("<br>")))
        html.chop(4);
    const QString first = NotificationText::firstLineOf(html, MaxAnnouncedLength);
    QApplication::alert(this);
    emit messageArrivedWhileInactive(user, first);
}

namespace {

// The local files and folders among dropped URLs; empty when there is none.
QStringList localPaths(const QMimeData* data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    const auto urls = data->urls();
    for (const QUrl& url : urls)
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            paths.append(url.toLocalFile());
    return paths;
}

} // namespace

bool form_ChatWidget::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
        if (acceptFileDrag(static_cast<QDragMoveEvent*>(event)))
            return true;
        break;
    case QEvent::Drop:
        if (dropFiles(static_cast<QDropEvent*>(event)))
            return true;
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void form_ChatWidget::dragEnterEvent(QDragEnterEvent* event)
{
    if (!acceptFileDrag(event))
        QWidget::dragEnterEvent(event);
}

void form_ChatWidget::dragMoveEvent(QDragMoveEvent* event)
{
    if (!acceptFileDrag(event))
        QWidget::dragMoveEvent(event);
}

void form_ChatWidget::dropEvent(QDropEvent* event)
{
    if (!dropFiles(event))
        QWidget::dropEvent(event);
}

bool form_ChatWidget::acceptFileDrag(QDragMoveEvent* event)
{
    if (!user || localPaths(event->mimeData()).isEmpty())
        return false;
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return true;
}

bool form_ChatWidget::dropFiles(QDropEvent* event)
{
    const QStringList paths = localPaths(event->mimeData());
    if (!user || paths.isEmpty())
        return false;
    event->setDropAction(Qt::CopyAction);
    event->accept();
    offerFiles(paths);
    return true;
}

void form_ChatWidget::chooseFiles()
{
    // "*" and not "*.*": a name needs no dot, and every file can be offered.
    auto* dialog = new QFileDialog(this, QStringLiteral("Send files to %1").arg(user ? user->getName() : QString()),
                                   QDir::homePath(), QStringLiteral("All files (*)"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QFileDialog::filesSelected, this, &form_ChatWidget::offerFiles);
    dialog->open();
}

void form_ChatWidget::offerFiles(const QStringList& paths)
{
    if (!user)
        return;
    QStringList folders;
    QStringList unreadable;
    for (const QString& path : paths) {
        const QFileInfo file(path);
        switch (sendable(file)) {
        case Sendable::File: emit sendFile(file.absoluteFilePath(), user->getI2PDestination()); break;
        case Sendable::Folder: folders.append(file.fileName()); break;
        case Sendable::Missing:
        case Sendable::NotRegular:
        case Sendable::Unreadable: unreadable.append(file.fileName()); break;
        }
    }
    QStringList why;
    if (!folders.isEmpty())
        why.append(QStringLiteral("Folders cannot be sent, only files: %1.").arg(folders.join(QStringLiteral(", "))));
    if (!unreadable.isEmpty())
        why.append(QStringLiteral("Cannot read %1.").arg(unreadable.join(QStringLiteral(", "))));
    if (why.isEmpty()) {
        form->sendNotice->hide();
    } else {
        form->sendNotice->setText(why.join(QLatin1Char(' ')));
        form->sendNotice->show();
    }
}

void form_ChatWidget::setOwnOnlineState(ONLINESTATE state)
{
    ownState = state;
    changeWindowsTitle();
}

void form_ChatWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous() || shownOnce)
        return;
    shownOnce = true;
    // Opened by the user (a double click, a menu): ready to type at once. Without this the
    // keyboard stays with the window the user clicked in.
    raise();
    activateWindow();
    form->message->setFocus(Qt::OtherFocusReason);
}

void form_ChatWidget::closeEvent(QCloseEvent* event)
{
    releaseContact();
    event->accept();
}

void form_ChatWidget::paintColorButton()
{
    QPixmap square(24, 24);
    square.fill(textColor);
    form->txtColor->setIcon(QIcon(square));
}

void form_ChatWidget::releaseContact()
{
    if (!user)
        return;
    user->setHaveAllreadyOneChatWindow(false);
    disconnect(user, nullptr, this, nullptr);
    // A new window for the contact may open before this one is deleted: it owns the flag now.
    user = nullptr;
}
