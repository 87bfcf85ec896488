#pragma once

#include <functional>

class QWidget;
class HistoryUnlockDialog;
class cHistorySession;

// The start of a run as far as the stored history goes. With the history off, started runs at
// once and nullptr is returned. With it on, the unlock dialog is shown (and returned) and
// started runs when it closes: unlocked (session.store() is open), started without history, or
// after a fault the session has told the user about (the run then keeps its history in memory).
// A wrong passphrase keeps the dialog open and touches nothing. No nested event loop.
HistoryUnlockDialog* startHistory(cHistorySession& session, std::function<void()> started, QWidget* parent = nullptr);
