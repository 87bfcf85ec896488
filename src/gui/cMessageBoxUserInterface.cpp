#include "gui/cMessageBoxUserInterface.h"

#include "filetransfer/TransferWindows.h"

#include <QFileDialog>
#include <QMessageBox>

namespace {

QMessageBox::Icon toQt(cUserInterface::Icon icon)
{
    switch (icon) {
    case cUserInterface::Icon::Information: return QMessageBox::Information;
    case cUserInterface::Icon::Warning: return QMessageBox::Warning;
    case cUserInterface::Icon::Critical: return QMessageBox::Critical;
    case cUserInterface::Icon::Question: return QMessageBox::Question;
    case cUserInterface::Icon::NoIcon: break;
    }
    return QMessageBox::NoIcon;
}

struct ButtonPair
{
    cUserInterface::Button ours;
    QMessageBox::StandardButton qt;
};

// In the order the buttons are added.
constexpr ButtonPair buttonPairs[] = {
    {cUserInterface::Ok, QMessageBox::Ok},
    {cUserInterface::Close, QMessageBox::Close},
    {cUserInterface::Yes, QMessageBox::Yes},
    {cUserInterface::No, QMessageBox::No},
};

QMessageBox::StandardButtons toQt(cUserInterface::Buttons buttons)
{
    QMessageBox::StandardButtons result;
    for (const ButtonPair& pair : buttonPairs)
        if (buttons.testFlag(pair.ours))
            result |= pair.qt;
    return result;
}

QMessageBox::StandardButton toQt(cUserInterface::Button button)
{
    for (const ButtonPair& pair : buttonPairs)
        if (pair.ours == button)
            return pair.qt;
    return QMessageBox::NoButton;
}

cUserInterface::Button fromQt(int answer)
{
    for (const ButtonPair& pair : buttonPairs)
        if (pair.qt == answer)
            return pair.ours;
    return cUserInterface::NoButton;
}

bool hasSingleButton(cUserInterface::Buttons buttons)
{
    const int bits = int(buttons.toInt());
    return bits != 0 && (bits & (bits - 1)) == 0;
}

void setUp(QMessageBox& qbox, const cUserInterface::MessageBox& box)
{
    qbox.setIcon(toQt(box.icon));
    qbox.setWindowTitle(box.title);
    qbox.setText(box.text);
    qbox.setInformativeText(box.informativeText);
    qbox.setStandardButtons(toQt(box.buttons));
    if (box.buttons.testFlag(box.defaultButton))
        qbox.setDefaultButton(toQt(box.defaultButton));
}

} // namespace

cMessageBoxUserInterface::~cMessageBoxUserInterface()
{
    // Non-modal boxes are parentless windows of their own; none may outlive the seam.
    // (A modal box lives on the stack of the call that waits for it.)
    for (const QPointer<QMessageBox>& qbox : std::as_const(openBoxes))
        if (qbox && qbox->testAttribute(Qt::WA_DeleteOnClose))
            delete qbox.data();
}

cUserInterface::Button cMessageBoxUserInterface::showMessage(const MessageBox& box)
{
    if (QMessageBox* same = openBoxLike(box)) {
        if (!box.waitForAnswer) {
            same->raise();
            return NoButton;
        }
        if (hasSingleButton(box.buttons))
            return Button(box.buttons.toInt());
    }

    if (box.waitForAnswer) {
        QMessageBox qbox;
        setUp(qbox, box);
        const QPointer<QMessageBox> guard(&qbox);
        openBoxes.append(guard);
        const int answer = qbox.exec();
        openBoxes.removeAll(guard);
        return fromQt(answer);
    }

    auto* qbox = new QMessageBox;
    qbox->setAttribute(Qt::WA_DeleteOnClose);
    qbox->setWindowModality(Qt::NonModal);
    setUp(*qbox, box);
    openBoxes.append(qbox);
    qbox->show();
    return NoButton;
}

QMessageBox* cMessageBoxUserInterface::openBoxLike(const MessageBox& box)
{
    openBoxes.removeAll(QPointer<QMessageBox>());
    for (const QPointer<QMessageBox>& qbox : std::as_const(openBoxes)) {
        if (qbox->isVisible() && qbox->windowTitle() == box.title && qbox->text() == box.text &&
            qbox->informativeText() == box.informativeText)
            return qbox.data();
    }
    return nullptr;
}

QString cMessageBoxUserInterface::askSaveFileName(const QString& caption, const QString& proposedPath)
{
    return QFileDialog::getSaveFileName(nullptr, caption, proposedPath);
}

QObject* cMessageBoxUserInterface::openFileSendWindow(cFileTransferSend* transfer)
{
    return ::openFileSendWindow(transfer);
}

QObject* cMessageBoxUserInterface::openFileReciveWindow(cFileTransferRecive* transfer)
{
    return ::openFileReciveWindow(transfer);
}
