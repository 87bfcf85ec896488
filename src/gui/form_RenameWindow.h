#pragma once

#include "core/cCore.h"

#include <QDialog>
#include <QPointer>

namespace Ui {
class form_renameWindow;
}

// Shows a contact's nickname and passes a new one, as typed, to the core. Top-level,
// deletes itself when closed; it also closes when the core goes, so it never acts on a
// core that no longer exists.
class form_RenameWindow : public QDialog
{
    Q_OBJECT

public:
    form_RenameWindow(cCore* core, const QString& oldNickname, const QString& destination,
                      QWidget* parent = nullptr);
    ~form_RenameWindow() override;

public slots:
    void OK();

private:
    Ui::form_renameWindow* form;
    QPointer<cCore> core;
    const QString destination;
};
