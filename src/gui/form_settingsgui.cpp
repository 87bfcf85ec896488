#include "gui/form_settingsgui.h"

#include "base/AppConfig.h"
#include "gui/StartStyle.h"

#include "ui_form_settingsgui.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStyleFactory>

namespace {

QString hintFor(const QString& version)
{
    if (version == QLatin1String("3.1"))
        return QStringLiteral("3.1: SAM 3.1 only, each stream on a connection of its own; fails on a router "
                              "without it.");
    if (version == QLatin1String("2.0"))
        return QStringLiteral("2.0: only for an old router without SAM 3.1; all streams share one connection.");
    return QStringLiteral("auto: SAM 3.1 when the router offers it, otherwise 2.0 (right for almost everyone).");
}

} // namespace

form_settingsgui::form_settingsgui(const QString& appDirectory, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags),
      appDirectory(appDirectory),
      settings(AppConfig::iniPath(appDirectory), QSettings::IniFormat),
      form(new Ui::form_settingsgui)
{
    form->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    soundRows[0] = {form->checkBoxSound, form->txt_SoundFile};
    soundRows[1] = {form->checkBoxSound_2, form->txt_SoundFile2};
    soundRows[2] = {form->checkBoxSound_3, form->txt_SoundFile3};
    soundRows[3] = {form->checkBoxSound_4, form->txt_SoundFile4};
    soundRows[4] = {form->checkBoxSound_5, form->txt_SoundFile5};
    soundRows[5] = {form->checkBoxSound_6, form->txt_SoundFile6};

    connect(form->itemListWidget, &QListWidget::currentRowChanged, form->stackedWidget, &QStackedWidget::setCurrentIndex);
    form->itemListWidget->setCurrentRow(form->stackedWidget->currentIndex());

    fillStyleSheetCombo();
    form->styleCombo->addItems(QStyleFactory::keys());
    loadSettings();

    connect(form->ok_Button, &QPushButton::clicked, this, &form_settingsgui::saveSettings);
    connect(form->cancel_Button, &QPushButton::clicked, this, &form_settingsgui::close);
    connect(form->cmd_openFile, &QPushButton::clicked, this, &form_settingsgui::on_cmd_openFile);
    connect(form->cmd_openFile_2, &QPushButton::clicked, this, &form_settingsgui::on_cmd_openFile2);
    connect(form->cmd_openFile_3, &QPushButton::clicked, this, &form_settingsgui::on_cmd_openFile3);
    connect(form->cmd_openFile_4, &QPushButton::clicked, this, &form_settingsgui::on_cmd_openFile4);
    connect(form->cmd_openFile_5, &QPushButton::clicked, this, &form_settingsgui::on_cmd_openFile5);
    connect(form->cmd_openFile_6, &QPushButton::clicked, this, &form_settingsgui::on_cmd_openFile6);
    connect(form->styleCombo, &QComboBox::textActivated, this, &form_settingsgui::on_styleCombo_activated);
    connect(form->styleSheetCombo, &QComboBox::textActivated, this, &form_settingsgui::on_styleSheetCombo_activated);
    connect(form->samVersionCombo, &QComboBox::currentIndexChanged, this, &form_settingsgui::showSamVersionHint);
    showSamVersionHint();
}

form_settingsgui::~form_settingsgui()
{
    delete form;
}

bool form_settingsgui::isSessionName(const QString& value)
{
    static const QRegularExpression allowed(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]+")));
    return allowed.match(value).hasMatch();
}

void form_settingsgui::fillStyleSheetCombo()
{
    const QDir qss(appDirectory + QStringLiteral("/qss/"));
    const QFileInfoList files = qss.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& file : files)
        form->styleSheetCombo->addItem(file.fileName().remove(QStringLiteral(".qss")));
}

void form_settingsgui::loadSettings()
{
    using namespace AppConfig;
    auto text = [this](const Key& key) {
        return settings.value(QLatin1String(key.path), QString::fromLatin1(key.defaultValue)).toString();
    };
    auto number = [&text](const Key& key) { return text(key).toInt(); };

    form->spinBox->setValue(number(General::DebugMaxMessageCount));
    form->spinBox_3->setValue(qBound(30, number(General::ReconnectPeriod) / 1000, 99999));

    const QString style = StartStyle::styleName(text(General::CurrentStyle), StartStyle::runningStyleClass());
    form->styleCombo->setCurrentIndex(form->styleCombo->findText(style, Qt::MatchExactly | Qt::MatchCaseSensitive));
    form->styleSheetCombo->setCurrentIndex(
        form->styleSheetCombo->findText(text(General::CurrentStyleSheet), Qt::MatchExactly | Qt::MatchCaseSensitive));

    form->lineEdit_3->setText(text(Network::SamHost));
    form->lineEdit_2->setText(text(Network::Destination));
    form->lineEdit->setText(text(Network::TunnelName));
    form->spinBox_10->setValue(number(Network::SamPort));

    // Minimum, value, then maximum 3: a stored value above 3 shows (and saves) as 3.
    auto tunnelValue = [&number](QSpinBox* box, int minimum, const Key& key) {
        box->setMinimum(minimum);
        box->setValue(number(key));
        box->setMaximum(3);
    };
    tunnelValue(form->spinBox_4, 1, Network::InboundLength);
    tunnelValue(form->spinBox_5, 0, Network::InboundQuantity);
    tunnelValue(form->spinBox_6, 0, Network::InboundBackupQuantity);
    tunnelValue(form->spinBox_7, 0, Network::OutboundBackupQuantity);
    tunnelValue(form->spinBox_8, 1, Network::OutboundLength);
    tunnelValue(form->spinBox_9, 0, Network::OutboundQuantity);

    // The transports treat anything but "2.0" and "3.1" as auto; show what will happen.
    const QString version = text(Network::SamVersion).trimmed();
    const int versionIndex = form->samVersionCombo->findText(version, Qt::MatchExactly | Qt::MatchCaseSensitive);
    form->samVersionCombo->setCurrentIndex(versionIndex >= 0 ? versionIndex : 0);
    form->fileSendRateLimitSpinBox->setValue(number(Network::FileSendRateLimit));

    form->blockallcheckBox->setChecked(settings.value(QLatin1String(Security::BlockAllUnknownUsers.path), false).toBool());

    for (int row = 0; row < 6; ++row) {
        const QString path = settings.value(Sound::filePath(row)).toString();
        soundRows[row].path->setText(path);
        if (!path.isEmpty())
            soundRows[row].enable->setEnabled(true);
    }
    for (int row = 0; row < 6; ++row)
        soundRows[row].enable->setChecked(settings.value(Sound::enablePath(row), false).toBool());
}

QString form_settingsgui::sessionOptionString() const
{
    return QStringLiteral("inbound.nickname=") + form->lineEdit->text()                          //
           + QStringLiteral(" inbound.quantity=") + QString::number(form->spinBox_5->value())        //
           + QStringLiteral(" inbound.backupQuantity=") + QString::number(form->spinBox_6->value())  //
           + QStringLiteral(" inbound.length=") + QString::number(form->spinBox_4->value())          //
           + QStringLiteral(" outbound.quantity=") + QString::number(form->spinBox_9->value())       //
           + QStringLiteral(" outbound.backupQuantity=") + QString::number(form->spinBox_7->value()) //
           + QStringLiteral(" outbound.length=") + QString::number(form->spinBox_8->value());
}

QLineEdit* form_settingsgui::refusedField(QString* message) const
{
    const struct
    {
        QLineEdit* field;
        const char* name;
    } checked[] = {{form->lineEdit_2, "Destination"}, {form->lineEdit, "Tunnel Name"}};
    for (const auto& c : checked) {
        if (isSessionName(c.field->text()))
            continue;
        *message = QStringLiteral("\"%1\" may hold only the letters A-Z and a-z, the digits 0-9 and the characters "
                                  ". _ - (at least one; no blanks, no \"=\"). The router reads anything else as the "
                                  "end of the value or as another option.")
                       .arg(QLatin1String(c.name));
        return c.field;
    }
    return nullptr;
}

void form_settingsgui::saveSettings()
{
    QString message;
    if (QLineEdit* field = refusedField(&message)) {
        warn(QStringLiteral("The settings were not saved."), message, field);
        return;
    }

    using namespace AppConfig;
    auto put = [this](const Key& key, const QVariant& value) { settings.setValue(QLatin1String(key.path), value); };

    const QString options = sessionOptionString();
    put(General::DebugMaxMessageCount, form->spinBox->value());
    put(General::ReconnectPeriod, form->spinBox_3->value() * 1000);
    put(General::CurrentStyle, form->styleCombo->currentText());
    put(General::CurrentStyleSheet, form->styleSheetCombo->currentText());

    put(Network::SamHost, form->lineEdit_3->text());
    put(Network::Destination, form->lineEdit_2->text());
    put(Network::TunnelName, form->lineEdit->text());
    put(Network::SamPort, form->spinBox_10->value());
    put(Network::InboundQuantity, form->spinBox_5->value());
    put(Network::InboundBackupQuantity, form->spinBox_6->value());
    put(Network::InboundLength, form->spinBox_4->value());
    put(Network::OutboundQuantity, form->spinBox_9->value());
    put(Network::OutboundBackupQuantity, form->spinBox_7->value());
    put(Network::OutboundLength, form->spinBox_8->value());
    put(Network::SessionOptionString, options);
    put(Network::SamVersion, form->samVersionCombo->currentText());
    put(Network::FileSendRateLimit, form->fileSendRateLimitSpinBox->value());

    put(Security::BlockAllUnknownUsers, form->blockallcheckBox->isChecked());

    for (int row = 0; row < 6; ++row)
        settings.setValue(Sound::enablePath(row), soundRows[row].enable->isChecked());
    for (int row = 0; row < 6; ++row)
        settings.setValue(Sound::filePath(row), soundRows[row].path->text());

    // Owner-only before the first write, so the file never holds the settings readable by others.
    AppConfig::makePrivate(settings.fileName());
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        warn(QStringLiteral("The settings were not saved."),
             QStringLiteral("%1 cannot be written. Check that the folder exists and that you may write to it.")
                 .arg(QDir::toNativeSeparators(settings.fileName())),
             form->ok_Button);
        return;
    }
    close();
}

void form_settingsgui::warn(const QString& text, const QString& informativeText, QWidget* focus)
{
    if (QLineEdit* field = qobject_cast<QLineEdit*>(focus)) {
        form->stackedWidget->setCurrentWidget(form->network_Page);
        form->itemListWidget->setCurrentRow(form->stackedWidget->currentIndex());
        field->setFocus();
        field->selectAll();
    }
    if (!warningBox) {
        warningBox = new QMessageBox(QMessageBox::Warning, QStringLiteral("Settings"), QString(), QMessageBox::Ok, this);
        warningBox->setAttribute(Qt::WA_DeleteOnClose);
        warningBox->setWindowModality(Qt::ApplicationModal);
    }
    warningBox->setText(text);
    warningBox->setInformativeText(informativeText);
    warningBox->show(); // modal for the user, but no nested event loop
}

void form_settingsgui::on_styleCombo_activated(QString styleName)
{
    QApplication::setStyle(styleName);
}

void form_settingsgui::on_styleSheetCombo_activated(QString styleSheetName)
{
    // The name as listed first (it is the file's own name on a case-sensitive file system),
    // then in lower case, the form older versions of this dialog looked for.
    QString name = styleSheetName;
    if (!QFileInfo::exists(appDirectory + QStringLiteral("/qss/") + name + QStringLiteral(".qss")))
        name = styleSheetName.toLower();
    qApp->setStyleSheet(StartStyle::styleSheet(appDirectory, name));
}

void form_settingsgui::on_cmd_openFile()
{
    openSoundFile(0);
}

void form_settingsgui::on_cmd_openFile2()
{
    openSoundFile(1);
}

void form_settingsgui::on_cmd_openFile3()
{
    openSoundFile(2);
}

void form_settingsgui::on_cmd_openFile4()
{
    openSoundFile(3);
}

void form_settingsgui::on_cmd_openFile5()
{
    openSoundFile(4);
}

void form_settingsgui::on_cmd_openFile6()
{
    openSoundFile(5);
}

void form_settingsgui::openSoundFile(int row)
{
    auto* dialog = new QFileDialog(this, QStringLiteral("Open File"), QStringLiteral("."), QStringLiteral("wav (*.wav)"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setWindowModality(Qt::ApplicationModal);
    connect(dialog, &QFileDialog::finished, this, [this, dialog, row](int result) {
        const QStringList chosen = dialog->selectedFiles();
        setSoundPath(row, result == QDialog::Accepted && !chosen.isEmpty() ? chosen.first() : QString());
    });
    dialog->show(); // modal for the user, but no nested event loop
}

void form_settingsgui::setSoundPath(int row, const QString& path)
{
    const SoundRow& r = soundRows[row];
    r.path->setText(path);
    if (path.isEmpty())
        r.enable->setChecked(false);
    r.enable->setEnabled(!path.isEmpty());
}

void form_settingsgui::showSamVersionHint()
{
    form->samVersionHint->setText(hintFor(form->samVersionCombo->currentText()));
}
