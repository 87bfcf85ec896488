#pragma once

class QObject;
class QString;
class cFileTransferSend;
class cFileTransferRecive;

// Create and show the progress window of a transfer; the window has no parent and deletes
// itself when closed. The returned object is the window (the transfer watches destroyed()).
QObject* openFileSendWindow(cFileTransferSend* transfer);
QObject* openFileReciveWindow(cFileTransferRecive* transfer);

// The outcome box both windows show: no parent, information icon, one "Ok" button, not
// modal, deleted when closed.
void showTransferOutcomeBox(const QString& text, const QString& informativeText);
