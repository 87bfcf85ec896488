/*
 * Shows the user's own destination as text and as a QR code, and lets either leave the dialog
 * through the clipboard or a PNG file. refresh() reads the core and keeps the address in `shown`;
 * copying, drawing and saving work from that copy, so they agree with what is on screen. It runs
 * once during construction and again whenever the core reports a new destination. qrCode() draws
 * both the screen and the file version, which differ only in pixels per module.
 */
#include "gui/form_MyAddress.h"

#include "core/cCore.h"

#include "ui_form_MyAddress.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QSaveFile>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTimer>

#include <qrencode.h>

#include <memory>

namespace {

// Enough to read 516 characters in a monospace font without a scroll bar.
const int AddressColumns = 44;
const int CopiedShownMs = 2000;

} // namespace

form_MyAddress::form_MyAddress(cCore* core, QWidget* parent)
    : QDialog(parent), form(new Ui::form_MyAddress), core(core), copiedTimer(new QTimer(this))
{
    form->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);

    // Base64 has no spaces: wrap anywhere, and in a font where O and 0, l and I differ.
    QPlainTextEdit* text = form->addressText;
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text->setWordWrapMode(QTextOption::WrapAnywhere);
    const QFontMetrics metrics(text->font());
    // Room for 44 characters, the frame and document margin on both sides, and the scroll bar. 516
    // characters then wrap into 12 lines, since 11 lines hold only 484.
    text->setMinimumWidth(metrics.horizontalAdvance(QString(AddressColumns, QLatin1Char('M'))) +
                          2 * (text->frameWidth() + int(text->document()->documentMargin())) +
                          text->verticalScrollBar()->sizeHint().width());

    copiedTimer->setSingleShot(true);
    copiedTimer->setInterval(CopiedShownMs);
    connect(copiedTimer, &QTimer::timeout, this, [this] { form->copyButton->setText(QStringLiteral("Copy")); });
    connect(form->copyButton, &QPushButton::clicked, this, &form_MyAddress::copyAddress);
    connect(form->saveButton, &QPushButton::clicked, this, &form_MyAddress::saveQrCode);
    // A null core is accepted: nothing is connected and refresh() shows the dialog without an
    // address.
    if (core)
        connect(core, &cCore::eventOwnDestinationChanged, this, &form_MyAddress::refresh);
    // refresh() comes before adjustSize() because it sets the code's minimum size and the notice's
    // visibility, which the dialog's size depends on.
    refresh();
    adjustSize();
}

form_MyAddress::~form_MyAddress()
{
    delete form;
}

void form_MyAddress::refresh()
{
    shown = core ? core->getOwnDestination() : QString();
    const bool known = !shown.isEmpty();
    form->addressText->setPlainText(shown);
    form->addressText->setEnabled(known);
    form->copyButton->setEnabled(known);
    form->saveButton->setEnabled(known);
    // The notice also carries the result of a save, so a refresh replaces or hides that message.
    form->notice->setVisible(!known);
    form->notice->setText(known ? QString()
                                : QStringLiteral("PalaverKit is not connected to the router yet. Your address "
                                                 "appears here as soon as the router has created the session."));

    const QImage code = qrCode(shown, ScreenModulePixels);
    // An empty pixmap clears the code of an earlier address.
    form->qrCode->setPixmap(code.isNull() ? QPixmap() : QPixmap::fromImage(code));
    form->qrCode->setToolTip(known ? QStringLiteral("Your address as a QR code") : QString());
    // Keeps the layout from jumping when the code arrives: the place is kept free until then.
    const QImage sizing = qrCode(QString(516, QLatin1Char('A')), ScreenModulePixels);
    // 516 bytes at level M need a version 18 code, 89 modules a side, so the reserved square is
    // (89 + 2 * 4) * 3 = 291 pixels.
    form->qrCode->setMinimumSize(sizing.size());
}

QImage form_MyAddress::qrCode(const QString& text, int modulePixels)
{
    if (text.isEmpty() || modulePixels < 1)
        return QImage();
    // A destination is Base64: Latin-1 and UTF-8 give the same bytes, a reader the same text.
    const QByteArray bytes = text.toUtf8();
    // The library allocates the code; the unique_ptr gives it back through QRcode_free on each way
    // out. Version 0 lets the library pick the size.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code)
        return QImage();

    const int width = code->width;
    const int side = (width + 2 * QuietZoneModules) * modulePixels;
    QImage image(side, side, QImage::Format_RGB32);
    // A new QImage has undefined pixels, and the loop paints dark modules only, so this fill
    // supplies the light ones and the quiet zone.
    image.fill(Qt::white);
    QPainter painter(&image);
    // The modules lie row by row without padding. At 3 pixels per module, module (0, 0) covers
    // pixels 12 to 14 in both directions, behind the quiet zone.
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < width; ++x)
            // Bit 0 of each byte is the module's colour: 1 is dark.
            if (code->data[y * width + x] & 1)
                painter.fillRect((x + QuietZoneModules) * modulePixels, (y + QuietZoneModules) * modulePixels,
                                 modulePixels, modulePixels, Qt::black);
    return image;
}

void form_MyAddress::copyAddress()
{
    // The button is disabled without an address, but this is a public slot and can be called
    // directly.
    if (shown.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(shown);
    form->copyButton->setText(QStringLiteral("Copied"));
    // Starting a running timer begins its interval anew, so a second click keeps "Copied" up for
    // the full time.
    copiedTimer->start();
}

void form_MyAddress::saveQrCode()
{
    if (shown.isEmpty())
        return;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    auto* dialog = new QFileDialog(this, QStringLiteral("Save QR code"),
                                   QDir(folder.isEmpty() ? QDir::homePath() : folder)
                                       .filePath(QStringLiteral("palaverkit-address.png")),
                                   QStringLiteral("PNG pictures (*.png)"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setDefaultSuffix(QStringLiteral("png"));
    // Runs after saveQrCode() has returned. The address saved is the one shown when the file is
    // chosen, which may differ from the one shown at the click.
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
        if (path.isEmpty())
            return;
        QString error;
        if (saveQrCodeTo(path, &error)) {
            form->notice->setText(QStringLiteral("The QR code is saved in %1.").arg(QDir::toNativeSeparators(path)));
        } else {
            // Both values go into one arg() call; with chained calls a "%2" inside the path would
            // be replaced too.
            form->notice->setText(QStringLiteral("The QR code could not be saved in %1: %2")
                                      .arg(QDir::toNativeSeparators(path), error));
        }
        form->notice->setVisible(true);
    });
    dialog->open();
}

bool form_MyAddress::saveQrCodeTo(const QString& path, QString* error) const
{
    const QImage code = qrCode(shown, SavedModulePixels);
    if (code.isNull()) {
        if (error)
            *error = QStringLiteral("there is no address to save yet");
        return false;
    }
    QSaveFile file(path);
    // The order matters: the data goes to a temporary file and commit() puts it in place. If an
    // earlier step fails, commit() is skipped and a file already at path stays as it was.
    if (!file.open(QIODevice::WriteOnly) || !code.save(&file, "PNG") || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}
