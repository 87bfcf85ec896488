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

bool form_HelpDialog::readAboutFile(const QString& path, QString* text)
{
    // Only a plain file: a FIFO or device of that name would block the opening for good.
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > MaxAboutFileSize)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    *text = QString::fromLocal8Bit(file.read(MaxAboutFileSize));
    return true;
}

void form_HelpDialog::loadAboutText(const QString& appDirectory, const QString& appVersion,
                                    const QString& protocolVersion)
{
    // The folder's own file wins, even an empty one: that is its owner's choice.
    QString text;
    if (!readAboutFile(appDirectory + QStringLiteral("/about.html"), &text) &&
        !readAboutFile(QLatin1String(ShippedAboutFile), &text))
        return;
    text.replace(QStringLiteral("[APPVERSIONSTRING]"), appVersion);
    text.replace(QStringLiteral("[PROTOCOLVERSIONSTRING]"), protocolVersion);
    form->about->setText(text);
}
