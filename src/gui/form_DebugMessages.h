#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

class cCore;
class cDebugMessageManager;

namespace Ui {
class form_DebugMessages;
}

// Shows the core's SAM traffic log, newest line at the top, redrawn whole whenever the log
// stores a line; can empty the log and show the core's connection dump. Several may be
// open at once, each on the same log. Deletes itself when closed.
//
// The lines are shown as plain text: they carry what the bridge and peers sent.
class form_DebugMessages : public QDialog
{
    Q_OBJECT

public:
    // A longer line (a SAM 2.0 STREAM SEND or RECEIVED carries its payload, up to 32 KiB) is
    // shown cut to this many characters with a note of the rest: laying out whole payloads on
    // every new line would stall the window, and with it the core, during a file transfer.
    // The log itself keeps the whole line.
    static constexpr int MaxShownLineLength = 2048;

    // The core is only pointed to; once it is gone the window shows what it last had.
    explicit form_DebugMessages(cCore* core);
    ~form_DebugMessages() override;

private slots:
    void newDebugMessage(QString Message);
    void clearDebugMessages();
    void connectionDump();

private:
    Ui::form_DebugMessages* form;
    QPointer<cCore> core;
    QPointer<cDebugMessageManager> debugMessageManager;
};
