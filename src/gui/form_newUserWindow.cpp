/*
 * Adds a contact from a typed nickname and destination. accept() leads to addnewUser(), which
 * trims the destination and hands both texts to attempt(); that checks them, asks the core to add
 * the contact and returns the outcome. On success the dialog closes; otherwise refuse() shows the
 * reason in the dialog, which stays open, until the next edit clears it.
 */
#include "gui/form_newUserWindow.h"

#include "ui_form_newUserWindow.h"

#include "core/cCore.h"
#include "protocol/cUser.h"

#include <QPushButton>

namespace {

const int DestinationLength = 516;
const int MaxShownNameChars = 64;
// The name the core gives a contact that a stranger's chat created.

bool isI2PBase64(const QString& text)
{
    // Only ASCII counts, so accented letters fail, and so does "=" padding. An empty text would
    // pass; attempt() has checked the length before it asks.
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '~'))
            return false;
    }
    return true;
}

QString shortName(const QString& name)
{
    // The limit includes the ellipsis: 64 characters stay whole, 65 become the first 63 and the
    // ellipsis.
    return name.size() > MaxShownNameChars ? name.left(MaxShownNameChars - 1) + QChar(0x2026) : name;
}

} // namespace

form_newUserWindow::form_newUserWindow(cCore* core, QWidget* parent) : QDialog(parent), form(new Ui::form_newUserWindow), core(core)
{
    form->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_QuitOnClose, false);
    // The reason is shown as it stands: a name in it was typed, and is no markup.
    form->reasonLabel->setTextFormat(Qt::PlainText);
    form->reasonLabel->hide();
    // A reason that no longer fits what is typed goes.
    auto edited = [this] {
        form->reasonLabel->clear();
        form->reasonLabel->hide();
    };
    // textEdited reports the user's typing only, while textChanged also fires when code sets the
    // text.
    connect(form->lineEdit, &QLineEdit::textEdited, this, edited);
    connect(form->textEdit, &QTextEdit::textChanged, this, edited);
}

form_newUserWindow::~form_newUserWindow()
{
    delete form;
}

QString form_newUserWindow::refusal() const
{
    // The label is the only store of the reason, so this turns empty as soon as an edit clears it.
    return form->reasonLabel->text();
}

void form_newUserWindow::accept()
{
    addnewUser();
}

void form_newUserWindow::addnewUser()
{
    const QString nickname = form->lineEdit->text();
    // A destination copied from a web page or a mail often brings a line break along.
    const QString destination = form->textEdit->toPlainText().trimmed();
    const Attempt result = attempt(nickname, destination);
    if (!result.added)
        return refuse(result);
    // The base version is named explicitly: a plain accept() would come back here without end.
    QDialog::accept();
}

// The first check that fails decides the reason. The Attempt also names the field to focus, or
// null when changing neither field would help.
form_newUserWindow::Attempt form_newUserWindow::attempt(const QString& nickname, const QString& destination)
{
    QWidget* const name = form->lineEdit;
    QWidget* const address = form->textEdit;
    if (nickname.isEmpty())
        return {false, QStringLiteral("You must add a nick for the User\nadding abborted"), name};
    if (destination.length() != DestinationLength)
        return {false, QStringLiteral("The Destination is to short (must be 516)\nadding abborted"), address};
    if (!destination.endsWith(QLatin1String("AAAA")))
        return {false, QStringLiteral("The Destination must end with AAAA\nadding abborted"), address};
    if (!core)
        return {false, QStringLiteral("PalaverKit is closing; nothing was added."), nullptr};
    // An own destination that is still empty cannot match, as the length was checked above.
    if (destination == core->getOwnDestination())
        return {false, QStringLiteral("This Destination is yours, adding aborted !"), address};
    if (!isI2PBase64(destination))
        return {false,
                QStringLiteral("The Destination may only hold the letters A-Z and a-z, the digits 0-9, "
                               "- and ~\nadding abborted"),
                address};

    // Someone who wrote first is listed as "Unknown": adding them is naming them.
    switch (core->addContact(nickname, destination)) {
    case cCore::AddResult::Added:
    case cCore::AddResult::NamedStranger: return {true, QString(), nullptr};
    case cCore::AddResult::AlreadyListed:
        if (const cUser* listed = core->getUserByI2PDestination(destination)) {
            return {false,
                    QStringLiteral("There allready exits one user with the same I2P,- or TorDestination") +
                        QStringLiteral("\nIt is the contact named \u201C%1\u201D.").arg(shortName(listed->getName())),
                    address};
        }
        // Reached when the core reports a duplicate but finds no contact for it; the general
        // refusal below then applies.
        break;
    case cCore::AddResult::OwnDestination:
    case cCore::AddResult::Unusable: break;
    }
    return {false, QStringLiteral("The contact could not be added."), nullptr};
}

void form_newUserWindow::refuse(const Attempt& why)
{
    form->reasonLabel->setText(why.reason);
    form->reasonLabel->show();
    if (why.field)
        why.field->setFocus(Qt::OtherFocusReason);
}
