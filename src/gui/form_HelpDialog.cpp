#include "gui/form_HelpDialog.h"

#include "ui_form_HelpDialog.h"

#include <QFile>
#include <QFileInfo>

form_HelpDialog::form_HelpDialog(const QString& appDirectory, const QString& appVersion,
                                 const QString& protocolVersion, QWidget* parent)
    : QDialog(parent), form(new Ui::form_HelpDialog)
{
    form->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    loadAboutText(appDirectory, appVersion, protocolVersion);
    form->label_2->setMinimumWidth(20);
}

form_HelpDialog::~form_HelpDialog()
{
    delete form;
}

void form_HelpDialog::loadAboutText(const QString& appDirectory, const QString& appVersion,
                                    const QString& protocolVersion)
{
    const QString path = appDirectory + QStringLiteral("/about.html");
    // Only a plain file: a FIFO or device of that name would block the opening for good.
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > MaxAboutFileSize)
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    QString text = QString::fromLocal8Bit(file.read(MaxAboutFileSize));
    text.replace(QStringLiteral("[APPVERSIONSTRING]"), appVersion);
    text.replace(QStringLiteral("[PROTOCOLVERSIONSTRING]"), protocolVersion);
    form->about->setText(text);
}
