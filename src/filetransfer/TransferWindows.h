#pragma once

class QLabel;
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

// Shows a file name in a window's name label: as plain text (never rich text that could load
// files), made safe and bounded by cFileTransferRecive::shownName(), and elided in the middle
// to the label's width so the end with the extension stays in sight; the tooltip shows the
// safe name whole. The label never widens its window.
void showFileName(QLabel* label, const QString& name);
