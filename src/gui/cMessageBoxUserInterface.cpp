#include "gui/cMessageBoxUserInterface.h"

#include "filetransfer/TransferWindows.h"

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QWindow>

#include <utility>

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

void setUp(QMessageBox& qbox, const cUserInterface::MessageBox& box)
{
    qbox.setIcon(toQt(box.icon));
    qbox.setWindowTitle(box.title);
    // Boxes carry what peers and the bridge send (names, values): never read it as markup,
    // which could load images from local paths or hide what the box really says.
    qbox.setTextFormat(Qt::PlainText);
    qbox.setText(box.text);
    qbox.setInformativeText(box.informativeText);
    if (auto* informative = qbox.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    qbox.setStandardButtons(toQt(box.buttons));
    if (box.buttons.testFlag(box.defaultButton))
        qbox.setDefaultButton(toQt(box.defaultButton));
}

} // namespace

cMessageBoxUserInterface::~cMessageBoxUserInterface()
{
    // Boxes are parentless windows of their own; none may outlive the seam, and none may
    // answer into whatever goes down with it.
    const auto dialogs = std::exchange(openDialogs, {});
    for (const QPointer<QDialog>& dialog : dialogs)
        delete dialog.data();
}

void cMessageBoxUserInterface::present(QDialog* dialog, QObject* context)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    openDialogs.removeAll(QPointer<QDialog>());
    openDialogs.append(dialog);
    if (context) {
        // Nobody left to answer: the box goes too. Its finished() then finds the context gone.
        QObject::connect(context, &QObject::destroyed, dialog, &QDialog::reject);
    }
    // A window that asks gets its question over itself, not somewhere on the screen; the box
    // stays parentless, so it still lives and dies by this seam alone.
    auto* asking = qobject_cast<QWidget*>(context);
    if (asking && asking->window()->isVisible()) {
        dialog->winId();
        if (QWindow* over = asking->window()->windowHandle())
            dialog->windowHandle()->setTransientParent(over);
    }
    dialog->show();
}

void cMessageBoxUserInterface::showMessage(const MessageBox& box)
{
    if (QMessageBox* same = openNoticeLike(box)) {
        same->raise();
        return;
    }
    auto* qbox = new QMessageBox;
    qbox->setWindowModality(box.modal ? Qt::ApplicationModal : Qt::NonModal);
    setUp(*qbox, box);
    openNotices.append(qbox);
    present(qbox, nullptr);
}

void cMessageBoxUserInterface::ask(const MessageBox& box, QObject* context, std::function<void(Button)> answered)
{
    auto* qbox = new QMessageBox;
    qbox->setWindowModality(Qt::ApplicationModal);
    setUp(*qbox, box);
    const QPointer<QObject> guard(context);
    const bool hasContext = context != nullptr;
    QObject::connect(qbox, &QDialog::finished, qbox, [qbox, guard, hasContext, answered](int) {
        if (hasContext && !guard)
            return;
        answered(fromQt(qbox->standardButton(qbox->clickedButton())));
    });
    present(qbox, context);
}

void cMessageBoxUserInterface::askSaveFileName(const QString& caption, const QString& proposedPath, QObject* context,
                                               std::function<void(QString)> chosen)
{
    // Over the main window, where the user looks, when it is shown.
    auto* dialog = new QFileDialog(transferDialogParent(), caption, proposedPath);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setWindowModality(Qt::ApplicationModal);
    const QPointer<QObject> guard(context);
    const bool hasContext = context != nullptr;
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, guard, hasContext, chosen](int result) {
        if (hasContext && !guard)
            return;
        const QStringList files = dialog->selectedFiles();
        chosen(result == QDialog::Accepted && !files.isEmpty() ? files.first() : QString());
    });
    present(dialog, context);
}

QMessageBox* cMessageBoxUserInterface::openNoticeLike(const MessageBox& box)
{
    openNotices.removeAll(QPointer<QMessageBox>());
    for (const QPointer<QMessageBox>& qbox : std::as_const(openNotices)) {
        if (qbox->isVisible() && qbox->windowTitle() == box.title && qbox->text() == box.text &&
            qbox->informativeText() == box.informativeText)
            return qbox.data();
    }
    return nullptr;
}

QObject* cMessageBoxUserInterface::openFileSendWindow(cFileTransferSend* transfer)
{
    return ::openFileSendWindow(transfer);
}

QObject* cMessageBoxUserInterface::openFileReciveWindow(cFileTransferRecive* transfer)
{
    return ::openFileReciveWindow(transfer);
}
