#pragma once

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QString>

class QTimer;
class cCore;

namespace Ui {
class form_MyAddress;
}

// The user's own address (the session's destination), to give to the people who want to add
// them: shown whole and selectable, a Copy button that puts exactly it on the clipboard, and
// a QR code of the same text that can be saved as a PNG file.
//
// It follows the core: until the bridge has told the core its destination the dialog says
// so, and it fills in when eventOwnDestinationChanged() arrives. It only points to the core
// (a QPointer: the main window closes it before destroying the core, and a dialog left over
// then shows nothing). Deletes itself when closed.
class form_MyAddress : public QDialog
{
    Q_OBJECT

public:
    // The on-screen code draws a module this many pixels wide, a saved file SavedModulePixels.
    static constexpr int ScreenModulePixels = 3;
    static constexpr int SavedModulePixels = 8;
    // Free modules around the code, as readers expect.
    static constexpr int QuietZoneModules = 4;

    explicit form_MyAddress(cCore* core, QWidget* parent = nullptr);
    ~form_MyAddress() override;

    // The address shown now; empty while it is not known.
    QString address() const { return shown; }

    // The QR code of text (byte mode, error correction level M, the smallest version that
    // holds it), black on white with the quiet zone, modulePixels per module; a null image
    // when text is empty or does not fit a QR code.
    static QImage qrCode(const QString& text, int modulePixels);

    // Writes the QR code of the shown address to path as a PNG (through QSaveFile: a failed
    // write leaves no half file). false, with error set, when nothing was written.
    bool saveQrCodeTo(const QString& path, QString* error = nullptr) const;

public slots:
    void copyAddress();
    // Asks where to save the QR code (a file dialog over this one) and saves it there.
    void saveQrCode();

private:
    void refresh();

    Ui::form_MyAddress* form;
    QPointer<cCore> core;
    QString shown;
    // Puts the Copy button's text back after it said "Copied".
    QTimer* copiedTimer;
};
