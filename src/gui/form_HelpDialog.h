#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class form_HelpDialog;
}

// The about box. Its text is appDirectory/about.html, read anew at each opening, with
// "[APPVERSIONSTRING]" and then "[PROTOCOLVERSIONSTRING]" replaced by the two versions.
// When the folder has no readable about.html of its own, the one shipped with the program
// (ShippedAboutFile, built in) is shown instead. Deletes itself when closed.
class form_HelpDialog : public QDialog
{
    Q_OBJECT

public:
    // Larger files are not about texts; they are left unread rather than stall the opening.
    static constexpr qint64 MaxAboutFileSize = 1024 * 1024;
    static constexpr const char* ShippedAboutFile = ":/about.html";

    form_HelpDialog(const QString& appDirectory, const QString& appVersion, const QString& protocolVersion,
                    QWidget* parent = nullptr);
    ~form_HelpDialog() override;

private:
    // false when path is not a plain readable file of a sane size.
    static bool readAboutFile(const QString& path, QString* text);
    void loadAboutText(const QString& appDirectory, const QString& appVersion, const QString& protocolVersion);

    Ui::form_HelpDialog* form;
};
