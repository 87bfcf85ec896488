/*
 * Opens the two kinds of transfer window, finds a free spot for each, elides long names in their
 * labels and keeps the bar, title, speed and time left current. Placement reads the positions of
 * the visible transfer windows, so nothing is recorded between calls. In the progress view,
 * progress() stores the byte count and moves the bar at once, while a timer feeds the stored count
 * to the rate. start() sets that timer going, interrupt() stops it, and resume() begins again with
 * a fresh rate.
 */
#include "filetransfer/TransferWindows.h"

#include "base/SizeText.h"
#include "filetransfer/cFileTransferRecive.h"
#include "filetransfer/form_fileRecive.h"
#include "filetransfer/form_fileSend.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>

#include <utility>

namespace {
// Keeps a label's text elided to its width as the layout sizes it.
class NameElider : public QObject
{
public:
    // The label is also the parent, so the elider is deleted with it and nobody has to keep a
    // pointer to it.
    NameElider(QLabel* label, QString name) : QObject(label), label(label), name(std::move(name))
    {
        label->installEventFilter(this);
        update();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == label && (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
                                 event->type() == QEvent::FontChange))
            update();
        // False lets the label handle the event as well; the elider only listens.
        return false;
    }

private:
    void update()
    {
        // Until the layout gave it a width the label shows the name as it is.
        const int width = label->testAttribute(Qt::WA_Resized) || label->isVisible() ? label->width() : 0;
        label->setText(width > 0 ? label->fontMetrics().elidedText(name, Qt::ElideMiddle, width) : name);
    }

    QLabel* label;
    QString name;
};

const QString Unknown = QStringLiteral("\u2014");

// Goes by visibility: a hidden main window counts as none, and placement then falls back to the
// primary screen.
QMainWindow* shownMainWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* main = qobject_cast<QMainWindow*>(w); main && main->isVisible())
            return main;
    return nullptr;
}

bool isTransferWindow(const QWidget* w)
{
    return qobject_cast<const form_fileSend*>(w) || qobject_cast<const form_fileRecive*>(w);
}

// `value` moved into [0, room], wrapping round.
int wrapped(int value, int room)
{
    // Without room, 0 is the one place left.
    if (room <= 0)
        return 0;
    // There are room + 1 places, 0 to room. With room 100, 101 becomes 0; -1 stays -1 after %,
    // which keeps the sign, and is then moved to 100.
    const int m = value % (room + 1);
    return m < 0 ? m + room + 1 : m;
}
} // namespace

void showFileName(QLabel* label, const QString& name)
{
    showElidedText(label, cFileTransferRecive::shownName(name));
}

void showElidedText(QLabel* label, const QString& shown)
{
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    // Its width comes from the window, never from the name.
    label->setSizePolicy(QSizePolicy::Ignored, label->sizePolicy().verticalPolicy());
    label->setToolTip(shown);
    new NameElider(label, shown);
}

QWidget* transferDialogParent()
{
    return shownMainWindow();
}

QPoint transferWindowPosition(const QRect& anchor, const QSize& size, const QRect& screen, const QList<QPoint>& taken)
{
    // How far the top left corner can move with the window still whole on the screen; a window
    // larger than the screen gets 0 and starts at the screen's own corner.
    const int roomX = qMax(0, screen.width() - size.width());
    const int roomY = qMax(0, screen.height() - size.height());
    const QPoint centred(anchor.left() + (anchor.width() - size.width()) / 2,
                         anchor.top() + (anchor.height() - size.height()) / 2);
    // Inside the screen first, so the cascade starts where the window is seen.
    const QPoint start(qBound(0, centred.x() - screen.left(), roomX), qBound(0, centred.y() - screen.top(), roomY));
    // Enough tries for more windows than anyone keeps open; past that one may stand on another.
    constexpr int MaxTries = 1000;
    QPoint first;
    for (int i = 0; i < MaxTries; ++i) {
        // Each axis wraps on its own: with roomX 100 and start.x() 90, the second try is at 114,
        // which wraps to 13, while y may still go further down.
        const QPoint p = screen.topLeft() + QPoint(wrapped(start.x() + i * CascadeStep, roomX),
                                                   wrapped(start.y() + i * CascadeStep, roomY));
        if (i == 0)
            first = p;
        // Only an equal corner counts as taken; a window moved by a single pixel no longer blocks
        // the spot.
        if (!taken.contains(p))
            return p;
    }
    return first;
}

void placeTransferWindow(QWidget* window)
{
    QMainWindow* main = shownMainWindow();
    QScreen* screen = main ? main->screen() : QGuiApplication::primaryScreen();
    // The fixed rectangle serves only when there is no screen to ask.
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QRect anchor = main ? main->frameGeometry() : available;
    QList<QPoint> taken;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != window && w->isVisible() && isTransferWindow(w))
            taken.append(w->pos());
    // A window not shown yet has no frame: it will get one like the main window's.
    QSize size = window->frameGeometry().size();
    // Frame minus content is the width of the borders and the height of the title bar.
    if (main && !window->isVisible())
        size += main->frameGeometry().size() - main->geometry().size();
    window->move(transferWindowPosition(anchor, size, available, taken));
}

QObject* openFileSendWindow(cFileTransferSend* transfer)
{
    auto* window = new form_fileSend(transfer);
    // Placed before show(), so the window does not appear in one spot and then jump to another.
    placeTransferWindow(window);
    window->show();
    return window;
}

QObject* openFileReciveWindow(cFileTransferRecive* transfer)
{
    auto* window = new form_fileRecive(transfer);
    placeTransferWindow(window);
    window->show();
    return window;
}

void showTransferOutcomeBox(const QString& text, const QString& informativeText)
{
    auto* box = new QMessageBox(QMessageBox::Information, QString(), text, QMessageBox::Ok);
    box->setInformativeText(informativeText);
    box->setDefaultButton(QMessageBox::Ok);
    box->setModal(false);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

// An empty `clock` selects the system's monotonic one. The timer is only prepared here; no sample
// is taken before start().
TransferProgressView::TransferProgressView(QWidget* window, QProgressBar* bar, QLabel* speed, QLabel* timeLeft,
                                           QString title, quint64 fileSize, TransferClock clock)
    : QObject(window), window(window), bar(bar), speedLabel(speed), timeLeftLabel(timeLeft), title(std::move(title)),
      fileSize(fileSize), clock(clock ? std::move(clock) : steadyTransferClock()), scale(fileSize), rate(fileSize)
{
    bar->setRange(0, scale.maximum());
    bar->setValue(0);
    speedLabel->setText(Unknown);
    timeLeftLabel->setText(Unknown);
    // The bare name would be the parameter, which the initializer list has already moved from.
    window->setWindowTitle(this->title);
    timer.setInterval(RateUpdateMs);
    connect(&timer, &QTimer::timeout, this, &TransferProgressView::updateRate);
}

void TransferProgressView::start()
{
    if (running)
        return;
    running = true;
    // The first sample carries the count reached so far, so after resume() the bytes received
    // earlier do not count as speed.
    rate.sample(clock(), done);
    timer.start();
    showTitle();
}

void TransferProgressView::interrupt(const QString& text)
{
    running = false;
    timer.stop();
    speedLabel->setText(Unknown);
    timeLeftLabel->setText(text);
    // No percentage equals -1, so the next showTitle() replaces the interruption text even if the
    // percentage has not changed.
    shownPercent = -1;
    window->setWindowTitle(title + QStringLiteral(" \u2014 ") + text);
}

void TransferProgressView::resume()
{
    // The speed before the interruption says nothing about the new stream.
    rate = TransferRate(fileSize);
    timeLeftLabel->setText(Unknown);
    start();
}

void TransferProgressView::progress(quint64 bytesDone)
{
    done = bytesDone;
    bar->setValue(scale.value(bytesDone));
    if (running)
        showTitle();
}

void TransferProgressView::updateRate()
{
    // While interrupted, the labels keep what interrupt() wrote.
    if (!running)
        return;
    rate.sample(clock(), done);
    const std::optional<quint64> speed = rate.bytesPerSecond();
    const std::optional<qint64> left = rate.secondsLeft();
    speedLabel->setText(speed ? SizeText::speed(*speed) : Unknown);
    timeLeftLabel->setText(left ? SizeText::duration(*left) : Unknown);
}

void TransferProgressView::showTitle()
{
    // Cut off, not rounded: 999 of 1000 bytes show 99 %. An empty file counts as complete, which
    // also avoids dividing by 0.
    const int percent = fileSize == 0 ? 100 : int(qMin<quint64>(done, fileSize) * 100.0 / double(fileSize));
    if (percent == shownPercent)
        return;
    shownPercent = percent;
    window->setWindowTitle(title + QStringLiteral(" \u2014 %1 %").arg(percent));
}
