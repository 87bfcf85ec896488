#pragma once

#include "filetransfer/TransferRate.h"

#include <QDialog>
#include <QPointer>

#include <memory>

class cFileTransferRecive;
class TransferProgressView;
namespace Ui {
class form_FileRecive;
}

// Progress window of one file receive, opened once the user accepted and chose where to
// save. Points to the transfer, does not own it. Shows the name, the size, who sends it,
// the progress, speed and time left (timed by `clock`; the system's clock when empty), and
// says so in its title ("Receiving report.pdf from Bob"). Reports the outcome in a box of
// its own and closes itself; closing it by the title bar leaves the transfer running.
class form_fileRecive : public QDialog
{
    Q_OBJECT

public:
    explicit form_fileRecive(cFileTransferRecive* FileRecive, TransferClock clock = {});
    ~form_fileRecive() override;

    // The title before any byte has come.
    static QString titleFor(const QString& fileName, const QString& peerName);
    TransferProgressView* progressView() const { return view; }

public slots:
    void slot_Button();
    void slot_allreadyRecivedSizeChanged(quint64 value);
    void slot_FileRecivedFinishedOK();
    void slot_FileReciveError();
    void slot_FileReciveAbort();

private:
    void reportAndClose(const QString& text, const QString& informativeText);

    std::unique_ptr<Ui::form_FileRecive> ui;
    QPointer<cFileTransferRecive> FileRecive;
    TransferProgressView* view = nullptr;
};
