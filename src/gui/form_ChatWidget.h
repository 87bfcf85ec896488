#pragma once

#include "gui/ChatView.h"
#include "protocol/cUser.h"

#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QVector>
#include <QWidget>

class ChatEventEater;
class QTextDocument;
class cHistoryRecorder;
class QListWidget;
class QLineEdit;
class QToolButton;

namespace Ui {
class form_chatwidget;
}

// The conversation window for one contact. It keeps no history of its own: it shows the
// contact's and hands what the user types to the contact as HTML. While it exists the
// contact's HaveAllreadyOneChatWindow is set, so the main window opens no second one.
// Top-level, deletes itself when closed; it closes itself if the contact is destroyed.
//
// New lines are shown at once when the view is idle; lines that arrive within RenderPauseMs
// of the last rendering wait and go in together, so a burst of thousands of messages costs a
// few layout passes, not one per message. A long history goes in slices of about
// SliceBudgetMs, one per event-loop turn, so the loop keeps running meanwhile. What the user
// sends is shown at once.
//
// A message too long for one frame goes in several parts when the contact is reachable and
// speaks our extensions (see messageParts); otherwise it stays in the editor, and a line
// beside the send button says why.
//
// Files dropped anywhere on the window, or chosen with its "Send a file…" button, are offered
// to the contact (sendFile); text dropped on the editor is typed there as before.
//
// The title says "online" only while the contact is: its stream is up, our own session too
// (setOwnOnlineState), and it last reported a reachable state. When the window opens it takes
// the keyboard, in its editor. A font whose family is not installed is shown in the system's
// font (the contact keeps the one it has). Its dialogs (colour, font, file choice, the link
// question) open over it.
class form_ChatWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr int MaxAnnouncedLength = 200;
    // A long message goes in at most this many parts (about 1 MiB); a longer one stays in the
    // editor. More would flood the peer's chat, and cutting it would stall the window.
    static constexpr int MaxMessageParts = 16;

    explicit form_ChatWidget(cUser* user, QWidget* parent = nullptr);
    ~form_ChatWidget() override;

    cUser* contact() const { return user; }

    // The contact's messages stored before this run show above this run's lines: the newest
    // StoredPageSize at once, another page each time the user scrolls to the top, until the
    // stored history has no more. Without a recorder (or with the history off) only this run's
    // lines show.
    static constexpr int StoredPageSize = 50;
    void setStoredHistory(cHistoryRecorder* recorder);
    // The stored lines shown above this run's, oldest first.
    int storedLineCount() const { return int(storedLines.size()); }

    // With a stored history the window has a search field over it ("historySearchField"):
    // Return lists the contact's stored messages that hold the text, newest first, at most
    // MaxSearchResults, as plain text ("historySearchResults"). "Delete history…"
    // ("deleteHistoryButton") asks first, then deletes what is stored of the contact; this
    // run's lines stay on screen, the stored ones above them go.
    static constexpr int MaxSearchResults = 100;
    // The open question of "Delete history…", if any (for tests).
    QMessageBox* deleteHistoryQuestion() const { return deleteQuestion; }

    // A message too long for one frame (its packet body over 65535 bytes), cut into parts
    // that each fit one: each part is a document of its own (HTML, as the editor gives it),
    // in order, cut after the last line end or space in the second half of what fits, else
    // between two characters as the reader sees them (never inside a surrogate pair). Parts
    // of nothing but blanks are left out. Empty when a single character does not fit.
    static QStringList messageParts(QTextDocument* message);
    // `wanted` when its family is installed, else the system's default font.
    static QFont installedFont(const QFont& wanted);

signals:
    void sendChatMessage(QString chatMessage);
    // A message of the contact arrived while this window was not the active one; the
    // window's urgency hint is set as well. firstLine: the message's first line of text, as
    // plain text (never the peer's HTML), at most MaxAnnouncedLength characters. A burst that
    // arrives at once is announced once, with its newest message.
    void messageArrivedWhileInactive(cUser* contact, const QString& firstLine);
    // The user dropped a file onto the window or chose it with "Send a file…": it is to go to
    // the contact (Destination is the contact's). Folders and files that cannot be read are
    // refused with a line beside the send button instead.
    void sendFile(QString FilePath, QString Destination);

public slots:
    void sendMessageSignal();
    // One more entry at the end; who wrote it is not known, so it gets the peer's mark.
    void addMessage(QString text);
    void setTextColor();
    void newMessageRecived();
    void setBold(bool t);
    void setFont();
    void WorkAround();
    void changeWindowsTitle();
    // The user's own state (the core's): without a session no contact is online, whatever
    // it last reported.
    void setOwnOnlineState(ONLINESTATE state);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    static constexpr int RenderPauseMs = 30;
    static constexpr int SliceBudgetMs = 20;

    bool isReachable() const;
    // Reachable and speaks our extensions: a long message may go in parts.
    bool takesParts() const;
    // Why a message too long for one frame cannot go, in a sentence for the user.
    // tooManyParts: it would take more than MaxMessageParts.
    QString tooLongReason(const QString& html, bool tooManyParts) const;
    // A drag that brings local files (or folders) is the window's, wherever it is dropped.
    bool acceptFileDrag(QDragMoveEvent* event);
    bool dropFiles(QDropEvent* event);
    // The file dialog of the "Send a file…" button, over this window.
    void chooseFiles();
    // Each file goes to the contact (sendFile); folders and unreadable files are refused
    // beside the send button.
    void offerFiles(const QStringList& paths);
    void incomingMessage();
    void announceArrival();
    void renderHistory();
    // One page more of the stored history above what is shown; false when there was none.
    bool loadStoredPage();
    void buildHistoryBar();
    void searchHistory();
    void askToDeleteHistory();
    void forgetStoredLines();
    // Draws where my message on history line `line` stands, beside it.
    void showMessageState(qint64 line);
    void noteClicked(const QString& action);
    void paintColorButton();
    void applyColor(const QColor& color);
    void applyFont(const QFont& font);
    void releaseContact();

    Ui::form_chatwidget* form;
    // Not owned; the core keeps a contact alive while windows may use it, and this pointer
    // turns null should it go anyway.
    QPointer<cUser> user;
    QColor textColor;
    QFont textFont;
    ChatEventEater* eventEater = nullptr;
    // WorkAround moves the cursor itself, which would call it again.
    bool formattingFirstCharacter = false;
    QTimer renderTimer;
    QElapsedTimer sinceRendering;
    bool sending = false;
    bool shownOnce = false;
    QTimer arrivalTimer;
    qint64 arrivalLine = -1;
    ONLINESTATE ownState = USERONLINE;

    QPointer<cHistoryRecorder> recorder;
    // The stored messages shown above this run's lines, as history lines, and who wrote each.
    QStringList storedLines;
    QVector<ChatView::Kind> storedKinds;
    qint64 oldestStoredId = 0;
    bool storedComplete = true;
    QLineEdit* searchField = nullptr;
    QListWidget* searchResults = nullptr;
    QToolButton* deleteHistoryButton = nullptr;
    QPointer<QMessageBox> deleteQuestion;
};
