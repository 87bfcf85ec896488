#pragma once

#include "filetransfer/TransferProgressScale.h"
#include "filetransfer/TransferRate.h"

#include <QList>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>

class QLabel;
class QProgressBar;
class QWidget;
class cFileTransferSend;
class cFileTransferRecive;

// Create and show the progress window of a transfer; the window has no parent and deletes
// itself when closed. It is placed by placeTransferWindow(). The returned object is the
// window (the transfer watches destroyed()).
QObject* openFileSendWindow(cFileTransferSend* transfer);
QObject* openFileReciveWindow(cFileTransferRecive* transfer);

// The outcome box both windows show: no parent, information icon, one "Ok" button, not
// modal, deleted when closed.
void showTransferOutcomeBox(const QString& text, const QString& informativeText);

// Shows a file name in a window's name label: as plain text (never rich text that could load
// files), made safe and bounded by cFileTransferRecive::shownName(), and elided in the middle
// to the label's width so the end with the extension stays in sight; the tooltip shows the
// safe name whole. The label never widens its window.
void showFileName(QLabel* label, const QString& name);
// The same for any text (a contact's name), shown as it is.
void showElidedText(QLabel* label, const QString& text);

// The window that transfer dialogs (the save dialog) open over: the main window while it
// is shown, else none.
QWidget* transferDialogParent();

// Where a new transfer window of `size` goes: centred over `anchor` (the main window's
// frame), inside `screen`; when another transfer window already stands there (`taken`),
// CascadeStep further down and right, wrapping round inside `screen`, until the spot is free.
QPoint transferWindowPosition(const QRect& anchor, const QSize& size, const QRect& screen, const QList<QPoint>& taken);
constexpr int CascadeStep = 24;

// Moves a new transfer window to transferWindowPosition(): over the main window when it is
// shown (else over the middle of the screen), clear of the other transfer windows.
void placeTransferWindow(QWidget* window);

// What changes in a transfer window while the bytes flow: the progress bar, the percentage
// in the title, and the speed and time left, which are worked out once a second
// (RateUpdateMs) from `clock` and averaged (TransferRate); both read "—" until known.
// Belongs to the window (its parent).
class TransferProgressView : public QObject
{
public:
    static constexpr int RateUpdateMs = 1000;

    // `title` is the window's title while no percentage is shown.
    TransferProgressView(QWidget* window, QProgressBar* bar, QLabel* speed, QLabel* timeLeft, QString title,
                         quint64 fileSize, TransferClock clock);

    // The bytes start to flow (the offer was accepted): time counts from here.
    void start();
    void progress(quint64 bytesDone);
    // The transfer waits for its stream to come back: `text` in the title and for the time
    // left, no speed; resume() starts timing again from where it is.
    void interrupt(const QString& text);
    void resume();
    // Takes a sample and shows speed and time left; the timer calls it once a second.
    void updateRate();

    const QTimer& rateTimer() const { return timer; }

private:
    void showTitle();

    QWidget* window;
    QProgressBar* bar;
    QLabel* speedLabel;
    QLabel* timeLeftLabel;
    QString title;
    quint64 fileSize;
    TransferClock clock;
    TransferProgressScale scale;
    TransferRate rate;
    QTimer timer;
    quint64 done = 0;
    int shownPercent = -1;
    bool running = false;
};
