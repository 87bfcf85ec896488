#pragma once

#include "base/AppConfig.h"

#include <QDialog>
#include <QMap>
#include <QPointer>
#include <QSettings>
#include <QString>

class HistorySettingsPage;
class QCheckBox;
class cHistorySession;
class QLineEdit;
class QMessageBox;
class QSpinBox;

namespace Ui {
class form_settingsgui;
}

// The one place where the user edits application.ini. Loads every key when it opens; OK
// writes only the keys whose controls the user changed (a value a control cannot show, such as
// a period below its minimum, stays in the file until the user sets that control), and
// Cancel and closing write nothing. Style and style sheet are applied to the running
// application as soon as they are picked. The dialog deletes itself when it closes.
//
// The tunnel controls show SessionOptionString, the one thing the core sends to the router:
// an option the string does not set shows as "router default". A string the controls cannot
// show whole (an unknown option, a value outside their range) is shown read-only with the
// reason and kept as it is.
//
// Its own boxes and file dialogs are application-modal but never spin a nested event loop
// (shown, not exec()ed), so the core keeps handling the bridge while one is up.
class form_settingsgui : public QDialog
{
    Q_OBJECT

public:
    // appDirectory holds application.ini and the folder "qss".
    explicit form_settingsgui(const QString& appDirectory, QWidget* parent = nullptr,
                              Qt::WindowFlags flags = Qt::WindowFlags());
    ~form_settingsgui() override;

    // Adds the Privacy page, whose changes act on session: a new passphrase makes (and opens)
    // the stored history at OK, turning it off closes the store at OK, and a yes to deleting the
    // stored history deletes it at once. Call it once, before the dialog is shown; without it
    // the dialog has no Privacy page.
    void setHistory(cHistorySession* session);
    HistorySettingsPage* historyPage() const { return history.page; }

    // The Destination and TunnelName values the SAM session command can carry: a blank or
    // "=" would end the value or start another option there. Empty is refused too.
    static bool isSessionName(const QString& value);

private slots:
    void loadSettings();
    void saveSettings();
    void on_styleCombo_activated(QString styleName);
    void on_styleSheetCombo_activated(QString styleSheetName);
    void on_cmd_openFile();
    void on_cmd_openFile2();
    void on_cmd_openFile3();
    void on_cmd_openFile4();
    void on_cmd_openFile5();
    void on_cmd_openFile6();

private:
    struct SoundRow
    {
        QCheckBox* enable;
        QLineEdit* path;
    };

    void fillStyleSheetCombo();
    void showSamVersionHint();
    void openSoundFile(int row);
    void setSoundPath(int row, const QString& path);
    struct TunnelControl
    {
        const char* option; // the option's name in SessionOptionString
        QSpinBox* box;      // its lowest value stands for "not set"
        const AppConfig::Key* key;
    };
    // Key path -> the value the controls stand for; an invalid QVariant means "no such key".
    using Values = QMap<QString, QVariant>;

    void loadTunnelOptions(const QString& options);
    void showSessionOptions();
    Values shownValues() const;
    // A field whose value is refused, or nullptr when all are fine.
    QLineEdit* refusedField(QString* message) const;
    void warn(const QString& text, const QString& informativeText, QWidget* focus);
    QString sessionOptionString() const;

    const QString appDirectory;
    QSettings settings;
    Ui::form_settingsgui* form;
    SoundRow soundRows[6];
    TunnelControl tunnelControls[6];
    // SessionOptionString as read, split at its blanks; new options go after these.
    QString storedOptions;
    QStringList storedOptionNames;
    // Why the controls cannot show storedOptions; empty when they can.
    QString optionsProblem;
    // What the controls showed right after loading: OK writes where they differ now.
    Values loaded;
    struct
    {
        cHistorySession* session = nullptr;
        HistorySettingsPage* page = nullptr;
    } history;
    void deleteStoredHistory();
    // Makes the history the page asks for; false (the user warned) when it cannot be made.
    bool applyHistory();

    // The one warning box on screen, so repeated OKs cannot stack them.
    QPointer<QMessageBox> warningBox;
};
