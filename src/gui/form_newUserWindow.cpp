#include "gui/form_newUserWindow.h"

#include "ui_form_newUserWindow.h"

#include "core/cCore.h"
#include "gui/WindowBoxes.h"

#include <QMessageBox>

namespace {

const int DestinationLength = 516;

bool isI2PBase64(const QString& text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '~'))
            return false;
    }
    return true;
}

} // namespace

form_newUserWindow::form_newUserWindow(cCore* core, QWidget* parent) : QDialog(parent), form(new Ui::form_newUserWindow), core(core)
{
    form->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_QuitOnClose, false);
    connect(form->buttonBox, &QDialogButtonBox::accepted, this, &form_newUserWindow::addnewUser);
}

form_newUserWindow::~form_newUserWindow()
{
    if (warning) {
        disconnect(warning, nullptr, this, nullptr);
        warning->close();
    }
    delete form;
}

void form_newUserWindow::accept()
{
    hide();
}

void form_newUserWindow::addnewUser()
{
    const QString nickname = form->lineEdit->text();
    // A destination copied from a web page or a mail often brings a line break along.
    const QString destination = form->textEdit->toPlainText().trimmed();

    if (nickname.isEmpty())
        return refuse(QStringLiteral("You must add a nick for the User\nadding abborted"));
    if (destination.length() != DestinationLength)
        return refuse(QStringLiteral("The Destination is to short (must be 516)\nadding abborted"));
    if (!destination.endsWith(QLatin1String("AAAA")))
        return refuse(QStringLiteral("The Destination must end with AAAA\nadding abborted"));
    if (core && destination == core->getOwnDestination())
        return refuse(QStringLiteral("This Destination is yours, adding aborted !"));
    if (!isI2PBase64(destination))
        return refuse(QStringLiteral("The Destination may only hold the letters A-Z and a-z, the digits 0-9, "
                                     "- and ~\nadding abborted"));

    if (core && !core->addNewUser(nickname, destination, 0)) {
        WindowBoxes::Box box;
        box.icon = QMessageBox::Warning;
        box.informativeText = QStringLiteral("There allready exits one user with the same I2P,- or TorDestination");
        WindowBoxes::show(box);
    }
    QDialog::accept();
}

void form_newUserWindow::refuse(const QString& reason)
{
    hide();
    WindowBoxes::Box box;
    box.icon = QMessageBox::Warning;
    box.text = QStringLiteral("Adding User");
    box.informativeText = reason;
    // No parent: the box must stay while the dialog is off the screen.
    warning = WindowBoxes::show(box);
    connect(warning, &QMessageBox::finished, this, [this] {
        show();
        raise();
        activateWindow();
    });
}
