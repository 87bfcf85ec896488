/*
 * Runs a settings dialog by comparing two snapshots of its controls. loadSettings fills the
 * controls from the INI file and keeps what shownValues reports as `loaded`; saveSettings takes a
 * second snapshot and writes the keys that differ. The tunnel options go through a parser and a
 * builder, loadTunnelOptions and sessionOptionString, which must agree on names, order and the
 * meaning of a spin box's minimum. An optional history page, added by setHistory, joins the same
 * snapshot and is applied before the file is written. Refusals come together in warn, which leaves
 * the dialog open.
 */
#include "gui/form_settingsgui.h"

#include "base/AppConfig.h"
#include "core/cHistorySession.h"
#include "gui/HistorySettingsPage.h"
#include "gui/StartStyle.h"

#include "ui_form_settingsgui.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStyleFactory>

#include <algorithm>
#include <iterator>

namespace {

// Whatever is neither "3.1" nor "2.0" gets the auto text, an empty combo box text included, so the
// hint agrees with how the transports read the value.
QString hintFor(const QString& version)
{
    if (version == QLatin1String("3.1"))
        return QStringLiteral("3.1: SAM 3.1 only, each stream on a connection of its own; fails on a router "
                              "without it.");
    if (version == QLatin1String("2.0"))
        return QStringLiteral("2.0: only for an old router without SAM 3.1; all streams share one connection.");
    return QStringLiteral("auto: SAM 3.1 when the router offers it, otherwise 2.0 (right for almost everyone).");
}

// The one session option kept in a line edit and not in a spin box, so it is missing from
// tunnelControls and both loadTunnelOptions and sessionOptionString handle it apart.
constexpr char NicknameOption[] = "inbound.nickname";

} // namespace

// The order matters: the two control tables and the combo box entries must be in place before
// loadSettings looks things up in them, and the slots that compare with `loaded` are connected
// after it.
form_settingsgui::form_settingsgui(const QString& appDirectory, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags),
      appDirectory(appDirectory),
      settings(AppConfig::iniPath(appDirectory), QSettings::IniFormat),
      form(new Ui::form_settingsgui)
{
    form->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    // The index, not the number in the widget's name, is what picks the keys: row 1 is
    // checkBoxSound_2 and uses Sound::enablePath(1) and Sound::filePath(1).
    soundRows[0] = {form->checkBoxSound, form->txt_SoundFile};
    soundRows[1] = {form->checkBoxSound_2, form->txt_SoundFile2};
    soundRows[2] = {form->checkBoxSound_3, form->txt_SoundFile3};
    soundRows[3] = {form->checkBoxSound_4, form->txt_SoundFile4};
    soundRows[4] = {form->checkBoxSound_5, form->txt_SoundFile5};
    soundRows[5] = {form->checkBoxSound_6, form->txt_SoundFile6};
    // In the order the dialog appends options the string does not have yet.
    tunnelControls[0] = {"inbound.quantity", form->spinBox_5, &AppConfig::Network::InboundQuantity};
    tunnelControls[1] = {"inbound.backupQuantity", form->spinBox_6, &AppConfig::Network::InboundBackupQuantity};
    // The numbers in the spin box names do not follow the options (inbound.length is spinBox_4,
    // inbound.quantity spinBox_5). This table alone pairs them, so a swapped pointer here would
    // save one option under the name of another.
    tunnelControls[2] = {"inbound.length", form->spinBox_4, &AppConfig::Network::InboundLength};
    tunnelControls[3] = {"outbound.quantity", form->spinBox_9, &AppConfig::Network::OutboundQuantity};
    tunnelControls[4] = {"outbound.backupQuantity", form->spinBox_7, &AppConfig::Network::OutboundBackupQuantity};
    tunnelControls[5] = {"outbound.length", form->spinBox_8, &AppConfig::Network::OutboundLength};
    const QString lengthTip = QStringLiteral("Hops of each tunnel. At \"router default\" routers build 3-hop tunnels; "
                                             "fewer hops are faster and less anonymous.");
    form->spinBox_4->setToolTip(lengthTip);
    form->spinBox_8->setToolTip(lengthTip);
    form->lineEdit->setToolTip(QStringLiteral("The name the router shows for this client's tunnels."));

    // Connected before the row is set, so the first selection already goes through the same path
    // as a click: the row number is the page index.
    connect(form->itemListWidget, &QListWidget::currentRowChanged, form->stackedWidget, &QStackedWidget::setCurrentIndex);
    form->itemListWidget->setCurrentRow(form->stackedWidget->currentIndex());

    // Both combo boxes need their entries now, since loadSettings selects with findText and an
    // entry added later would not be found.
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
    // Connected after loadSettings, because showSessionOptions compares with `loaded`, which is
    // filled at the end of loading. The direct call below then shows the first state.
    for (const TunnelControl& control : tunnelControls)
        connect(control.box, &QSpinBox::valueChanged, this, &form_settingsgui::showSessionOptions);
    connect(form->lineEdit, &QLineEdit::textChanged, this, &form_settingsgui::showSessionOptions);
    showSessionOptions();
}

form_settingsgui::~form_settingsgui()
{
    // Frees the struct of pointers; the widgets themselves are children of the dialog and go with
    // it.
    delete form;
}

// The pattern is anchored at both ends, so one character outside the set refuses the whole value:
// "my-name.1" passes, "my name" does not. The + refuses an empty value.
bool form_settingsgui::isSessionName(const QString& value)
{
    static const QRegularExpression allowed(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]+")));
    return allowed.match(value).hasMatch();
}

void form_settingsgui::setHistory(cHistorySession* session)
{
    // A second call does nothing, so there is never more than one page.
    if (!session || history.page)
        return;
    history.session = session;
    history.page = new HistorySettingsPage(form->stackedWidget);
    history.page->setObjectName(QStringLiteral("history_Page"));
    // The list row and the page share their index.
    form->stackedWidget->addWidget(history.page);
    form->itemListWidget->addItem(QStringLiteral("Privacy"));
    history.page->setState(session->isEnabled(), session->isStored());
    connect(history.page, &HistorySettingsPage::deleteStoredHistory, this, &form_settingsgui::deleteStoredHistory);
    // The snapshot now has the History::Enabled key as well. Without taking it again, saveSettings
    // would find no loaded value for that key and count it as changed. It also means that edits
    // made before this call would be taken for the loaded state.
    loaded = shownValues();
}

// Acts at once and not at OK. When the deletion fails, the page is set again from what the session
// says is stored, while the user's choice on the page is kept.
void form_settingsgui::deleteStoredHistory()
{
    QString reason;
    if (history.session && !history.session->deleteStored(&reason)) {
        history.page->setState(history.page->historyEnabled(), history.session->isStored());
        warn(QStringLiteral("The stored history was not deleted."), reason, history.page);
    }
}

// True lets saveSettings go on to the file. It returns true as well when there is no page and when
// nothing has to be made; false means that the user has been told why.
bool form_settingsgui::applyHistory()
{
    if (!history.page)
        return true;
    // Checked before either branch, so an incomplete page stops the save even when the history is
    // switched off.
    QString why;
    if (!history.page->isComplete(&why)) {
        warn(QStringLiteral("The settings were not saved."), why, history.page);
        return false;
    }
    if (!history.page->historyEnabled()) {
        // Nothing more of this run is written; what is stored stays unless the user deleted it.
        history.session->close();
        return true;
    }
    // No new passphrase means that there is no history to make here, and the save goes on.
    const QString passphrase = history.page->newPassphrase();
    if (passphrase.isEmpty())
        return true;
    QString reason;
    if (history.session->unlock(passphrase, &reason, false) != cHistorySession::Unlock::Unlocked) {
        warn(QStringLiteral("The settings were not saved."),
             QStringLiteral("The history cannot be made: %1").arg(reason), history.page);
        return false;
    }
    return true;
}

void form_settingsgui::fillStyleSheetCombo()
{
    const QDir qss(appDirectory + QStringLiteral("/qss/"));
    const QFileInfoList files = qss.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& file : files)
        form->styleSheetCombo->addItem(file.fileName().remove(QStringLiteral(".qss")));
}

// Controls are set without any check for values they cannot show; the snapshot at the end makes
// that harmless for the file, because an untouched control compares equal to itself.
void form_settingsgui::loadSettings()
{
    using namespace AppConfig;
    // Yields the key's default when the file lacks it, so a new file and one with missing keys
    // fill the dialog alike.
    auto text = [this](const Key& key) {
        return toText(settings.value(QLatin1String(key.path), QString::fromLatin1(key.defaultValue)));
    };
    // Text that is not a number becomes 0, which the spin box then moves into its own range.
    auto number = [&text](const Key& key) { return text(key).toInt(); };

    form->spinBox->setValue(number(General::DebugMaxMessageCount));
    // The file holds milliseconds, the box seconds from 30 up. A stored 10000 gives 10 and shows
    // as 30; a stored 45500 shows as 45. Either stays in the file as it was unless the user
    // changes the box.
    form->spinBox_3->setValue(qBound(30, number(General::ReconnectPeriod) / 1000, 99999));
    form->desktopNotificationsCheckBox->setChecked(QVariant(text(General::DesktopNotifications)).toBool());

    const QString style = StartStyle::styleName(text(General::CurrentStyle), StartStyle::runningStyleClass());
    // A name that is not listed gives index -1, which leaves the combo box without a selection
    // instead of picking a wrong entry.
    form->styleCombo->setCurrentIndex(form->styleCombo->findText(style, Qt::MatchExactly | Qt::MatchCaseSensitive));
    form->styleSheetCombo->setCurrentIndex(
        form->styleSheetCombo->findText(text(General::CurrentStyleSheet), Qt::MatchExactly | Qt::MatchCaseSensitive));

    form->lineEdit_3->setText(text(Network::SamHost));
    form->lineEdit_2->setText(text(Network::Destination));
    form->spinBox_10->setValue(number(Network::SamPort));
    // Not TunnelName and the six tunnel keys: the core sends the string alone.
    loadTunnelOptions(text(Network::SessionOptionString));

    // The transports treat anything but "2.0" and "3.1" as auto; show what will happen.
    const QString version = text(Network::SamVersion).trimmed();
    const int versionIndex = form->samVersionCombo->findText(version, Qt::MatchExactly | Qt::MatchCaseSensitive);
    form->samVersionCombo->setCurrentIndex(versionIndex >= 0 ? versionIndex : 0);
    form->fileSendRateLimitSpinBox->setValue(number(Network::FileSendRateLimit));

    form->blockallcheckBox->setChecked(settings.value(QLatin1String(Security::BlockAllUnknownUsers.path), false).toBool());

    // A row with a stored path gets its check box enabled here; the ticks are set in the second
    // loop, from their own keys.
    for (int row = 0; row < 6; ++row) {
        const QString path = toText(settings.value(Sound::filePath(row)));
        soundRows[row].path->setText(path);
        if (!path.isEmpty())
            soundRows[row].enable->setEnabled(true);
    }
    for (int row = 0; row < 6; ++row)
        soundRows[row].enable->setChecked(settings.value(Sound::enablePath(row), false).toBool());

    // Must stay the last step: a control set after it would look like a change made by the user
    // and be written at OK.
    loaded = shownValues();
}

// Takes the string apart into controls. Each token either sets one control or is refused, and a
// single refusal makes the whole string read-only, since sessionOptionString could otherwise drop
// the part no control holds.
void form_settingsgui::loadTunnelOptions(const QString& options)
{
    storedOptions = options;
    storedOptionNames.clear();
    optionsProblem.clear();
    // Keeps the first reason only. Its being non-empty is also the switch that sessionOptionString
    // and shownValues go by.
    auto refuse = [this](const QString& token, const QString& why) {
        if (optionsProblem.isEmpty())
            optionsProblem = QStringLiteral("\"%1\" %2").arg(token, why);
    };
    // The router splits the options at blanks; each is name=value.
    const QStringList tokens = options.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& token : tokens) {
        const qsizetype equals = token.indexOf(QLatin1Char('='));
        // Refuses a token without "=" (-1) and one with nothing before it (0). The split is at the
        // first "=", so a=b=c is the name a with the value b=c.
        if (equals <= 0) {
            refuse(token, QStringLiteral("is not of the form name=value"));
            continue;
        }
        const QString name = token.left(equals);
        const QString value = token.mid(equals + 1);
        // The controls can hold one value per option, so a save would lose one of the two.
        if (storedOptionNames.contains(name)) {
            refuse(token, QStringLiteral("sets an option a second time"));
            continue;
        }
        storedOptionNames.append(name);
        if (name == QLatin1String(NicknameOption)) {
            if (isSessionName(value))
                form->lineEdit->setText(value);
            else
                refuse(token, QStringLiteral("holds characters the tunnel name field does not take"));
            continue;
        }
        const auto control = std::find_if(std::begin(tunnelControls), std::end(tunnelControls),
                                          [&name](const TunnelControl& c) { return name == QLatin1String(c.option); });
        if (control == std::end(tunnelControls)) {
            refuse(token, QStringLiteral("is an option the dialog has no control for"));
            continue;
        }
        QSpinBox* box = control->box;
        bool isNumber = false;
        // The comparison with the written-out number refuses forms such as "03" or "+3", which
        // parse as 3 but would be saved as "3". The box's minimum is refused too, as it stands for
        // "not set" and would vanish at a save.
        const int n = value.toInt(&isNumber);
        // Only the number as the dialog would write it, so a save writes back what was read.
        if (!isNumber || QString::number(n) != value || n <= box->minimum() || n > box->maximum()) {
            refuse(token, QStringLiteral("is outside what the dialog offers (%1 to %2)")
                              .arg(box->minimum() + 1)
                              .arg(box->maximum()));
            continue;
        }
        box->setValue(n);
    }

    // Read-only, the string itself says what is sent; the controls would show only part of it.
    const bool editable = optionsProblem.isEmpty();
    // The labels and the name field follow the same switch as the spin boxes below. Disabling the
    // name field also tells refusedField to leave it out.
    QWidget* const controls[] = {form->label_tunnelName, form->lineEdit,     form->label_inbound, form->label_outbound,
                                 form->label_inLength,   form->label_inQuantity, form->label_inBackup};
    for (QWidget* w : controls) {
        w->setEnabled(editable);
        w->setVisible(editable);
    }
    for (const TunnelControl& c : tunnelControls) {
        c.box->setEnabled(editable);
        c.box->setVisible(editable);
    }
    form->sessionOptionsNote->setVisible(!editable);
    if (!editable)
        form->sessionOptionsNote->setText(
            QStringLiteral("The dialog cannot edit these options: %1. They go to the router as they stand; to change "
                           "them, edit SessionOptionString under [Network] in application.ini.")
                .arg(optionsProblem));
}

// The reverse of loadTunnelOptions. A string with a problem goes back exactly as read. Otherwise,
// stored "outbound.length=2 inbound.length=3" and a new name pk give "outbound.length=2
// inbound.length=3 inbound.nickname=pk": known options keep their places, new ones follow.
QString form_settingsgui::sessionOptionString() const
{
    if (!optionsProblem.isEmpty())
        return storedOptions;
    // Empty means that the option is left out, which is how clearing the name or setting a box to
    // its minimum removes an option from the string.
    auto current = [this](const QString& name) {
        if (name == QLatin1String(NicknameOption))
            return form->lineEdit->text();
        for (const TunnelControl& c : tunnelControls)
            if (name == QLatin1String(c.option))
                return c.box->value() == c.box->minimum() ? QString() : QString::number(c.box->value());
        return QString();
    };
    // The options in the order the string had them, then those it did not have.
    QStringList names = storedOptionNames;
    names.append(QLatin1String(NicknameOption));
    for (const TunnelControl& c : tunnelControls)
        names.append(QLatin1String(c.option));
    // Keeps the first of each name, which is the stored place, so the full list appended above
    // adds just the options the string lacked.
    names.removeDuplicates();
    QStringList options;
    for (const QString& name : names)
        if (const QString value = current(name); !value.isEmpty())
            options.append(name + QLatin1Char('=') + value);
    return options.join(QLatin1Char(' '));
}

void form_settingsgui::showSessionOptions()
{
    // Untouched, the string as it stands in the file, blanks and all.
    const QString options = sessionOptionString();
    // `loaded` holds the rebuilt string, with single blanks, so the comparison is between two
    // rebuilt strings; comparing with storedOptions would call a string with double blanks
    // changed. An absent value reads as empty text and matches an empty string.
    const bool untouched = options == loaded.value(QLatin1String(AppConfig::Network::SessionOptionString.path)).toString();
    form->sessionOptionsField->setText(untouched ? storedOptions : options);
    form->sessionOptionsField->setCursorPosition(0);
    form->sessionOptionsField->setToolTip(form->sessionOptionsField->text());
}

// Called after loading and again at OK, so it must give equal results for equal controls. A key
// left out here is never saved.
form_settingsgui::Values form_settingsgui::shownValues() const
{
    using namespace AppConfig;
    Values values;
    auto put = [&values](const Key& key, const QVariant& value) { values.insert(QLatin1String(key.path), value); };
    // Empty text becomes an invalid QVariant, which saveSettings turns into removing the key
    // instead of storing an empty one.
    auto unlessEmpty = [](const QString& text) { return text.isEmpty() ? QVariant() : QVariant(text); };

    put(General::DebugMaxMessageCount, form->spinBox->value());
    put(General::ReconnectPeriod, form->spinBox_3->value() * 1000);
    put(General::CurrentStyle, form->styleCombo->currentText());
    put(General::CurrentStyleSheet, form->styleSheetCombo->currentText());
    put(General::DesktopNotifications, form->desktopNotificationsCheckBox->isChecked());

    put(Network::SamHost, form->lineEdit_3->text());
    put(Network::Destination, form->lineEdit_2->text());
    put(Network::SamPort, form->spinBox_10->value());
    put(Network::SessionOptionString, unlessEmpty(sessionOptionString()));
    if (optionsProblem.isEmpty()) {
        // Beside the string, as older versions kept them; an option not set has no key.
        put(Network::TunnelName, unlessEmpty(form->lineEdit->text()));
        for (const TunnelControl& c : tunnelControls)
            put(*c.key, c.box->value() == c.box->minimum() ? QVariant() : QVariant(c.box->value()));
    }
    put(Network::SamVersion, form->samVersionCombo->currentText());
    put(Network::FileSendRateLimit, form->fileSendRateLimitSpinBox->value());

    put(Security::BlockAllUnknownUsers, form->blockallcheckBox->isChecked());
    // Without the page the key is absent from both snapshots, so the stored value is left alone.
    if (history.page)
        put(History::Enabled, history.page->historyEnabled());

    for (int row = 0; row < 6; ++row) {
        values.insert(Sound::enablePath(row), soundRows[row].enable->isChecked());
        values.insert(Sound::filePath(row), soundRows[row].path->text());
    }
    return values;
}

// Fills message only when it returns a field. Destination is checked first and may not be empty,
// so with two bad fields the user hears of Destination first.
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
        // No tunnel name means none is sent; a disabled field is not the user's to mend.
        if (c.field == form->lineEdit && (c.field->text().isEmpty() || !c.field->isEnabled()))
            continue;
        *message = QStringLiteral("\"%1\" may hold only the letters A-Z and a-z, the digits 0-9 and the characters "
                                  ". _ - (at least one; no blanks, no \"=\"). The router reads anything else as the "
                                  "end of the value or as another option.")
                       .arg(QLatin1String(c.name));
        return c.field;
    }
    return nullptr;
}

// Checks come first, then the history, then the file: a refused field or passphrase leaves every
// key unwritten and the dialog open.
void form_settingsgui::saveSettings()
{
    QString message;
    if (QLineEdit* field = refusedField(&message)) {
        warn(QStringLiteral("The settings were not saved."), message, field);
        return;
    }
    if (!applyHistory())
        return;

    // Only what the user changed: a value the dialog shows differently from the file (or not
    // at all) stays as it is.
    const Values values = shownValues();
    bool changed = false;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // A key missing from `loaded` reads as an invalid QVariant, so an option that was unset
        // and still is compares equal and is skipped.
        if (it.value() == loaded.value(it.key()))
            continue;
        changed = true;
        if (it.value().isValid())
            settings.setValue(it.key(), it.value());
        else
            settings.remove(it.key());
    }
    // Without a change the file is not even touched, so a read-only file does not keep the dialog
    // from closing.
    if (!changed) {
        close();
        return;
    }

    // Owner-only before the first write, so the file never holds the settings readable by others.
    AppConfig::makePrivate(settings.fileName());
    // QSettings writes lazily; without this call status() could not yet tell of a file that cannot
    // be written, and the dialog would close on a lost save.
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

// focus picks the page to bring up: a line edit leads to the network page and is selected for
// retyping, the history page leads to itself, and another widget, such as the OK button, changes
// no page.
void form_settingsgui::warn(const QString& text, const QString& informativeText, QWidget* focus)
{
    if (QLineEdit* field = qobject_cast<QLineEdit*>(focus)) {
        form->stackedWidget->setCurrentWidget(form->network_Page);
        form->itemListWidget->setCurrentRow(form->stackedWidget->currentIndex());
        field->setFocus();
        field->selectAll();
    } else if (focus && focus == history.page) {
        form->stackedWidget->setCurrentWidget(history.page);
        form->itemListWidget->setCurrentRow(form->stackedWidget->currentIndex());
    }
    // The box deletes itself when closed and the QPointer then reads null, so a new one is made;
    // while one is still open its text is replaced.
    if (!warningBox) {
        warningBox = new QMessageBox(QMessageBox::Warning, QStringLiteral("Settings"), QString(), QMessageBox::Ok, this);
        warningBox->setAttribute(Qt::WA_DeleteOnClose);
        warningBox->setWindowModality(Qt::ApplicationModal);
    }
    warningBox->setText(text);
    warningBox->setInformativeText(informativeText);
    warningBox->show(); // modal for the user, but no nested event loop
}

// Takes effect on the running application at once; the choice reaches the file only through
// saveSettings.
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

// This slot and the five after it differ in the row alone: slot n opens row n - 1, matching the
// button with the same number.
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

// The result arrives later through finished, so the row is captured by value. Cancelling passes an
// empty path, which unsets the row's sound.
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

// Keeps the rule that a row without a file is neither ticked nor tickable. Unticking comes before
// disabling, so no tick is left that the user could not take away.
void form_settingsgui::setSoundPath(int row, const QString& path)
{
    const SoundRow& r = soundRows[row];
    r.path->setText(path);
    if (path.isEmpty())
        r.enable->setChecked(false);
    r.enable->setEnabled(!path.isEmpty());
}

// Runs at each change of the combo box and once from the constructor, as loadSettings sets the
// version before the signal is connected.
void form_settingsgui::showSamVersionHint()
{
    form->samVersionHint->setText(hintFor(form->samVersionCombo->currentText()));
}
