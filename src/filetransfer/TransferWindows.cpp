#include "filetransfer/TransferWindows.h"

#include "filetransfer/cFileTransferRecive.h"
#include "filetransfer/form_fileRecive.h"
#include "filetransfer/form_fileSend.h"

#include <QEvent>
#include <QLabel>
#include <QMessageBox>

namespace {
// Keeps a label's text elided to its width as the layout sizes it.
class NameElider : public QObject
{
public:
    NameElider(QLabel* label, QString name) : QObject(label), label(label), name(std::move(name))
    {
        label->installEventFilter(this);
        update();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == label && (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
                                 event->type() == QEvent::FontChange))
            update();
        return false;
    }

private:
    void update()
    {
        // Until the layout gave it a width the label shows the name as it is.
        const int width = label->testAttribute(Qt::WA_Resized) || label->isVisible() ? label->width() : 0;
        label->setText(width > 0 ? label->fontMetrics().elidedText(name, Qt::ElideMiddle, width) : name);
    }

    QLabel* label;
    QString name;
};
} // namespace

void showFileName(QLabel* label, const QString& name)
{
    const QString shown = cFileTransferRecive::shownName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    // Its width comes from the window, never from the name.
    label->setSizePolicy(QSizePolicy::Ignored, label->sizePolicy().verticalPolicy());
    label->setToolTip(shown);
    new NameElider(label, shown);
}

QObject* openFileSendWindow(cFileTransferSend* transfer)
{
    auto* window = new form_fileSend(transfer);
    window->show();
    return window;
}

QObject* openFileReciveWindow(cFileTransferRecive* transfer)
{
    auto* window = new form_fileRecive(transfer);
    window->show();
    return window;
}

void showTransferOutcomeBox(const QString& text, const QString& informativeText)
{
    auto* box = new QMessageBox(QMessageBox::Information, QString(), text, QMessageBox::Ok);
    box->setInformativeText(informativeText);
    box->setDefaultButton(QMessageBox::Ok);
    box->setModal(false);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}
