#include "gui/form_settingsgui.h"

#include "TestAppDir.h"

#include <QPointer>
#include <QtTest>
#include <QtWidgets>

namespace {

// One open dialog on a test directory, deleted with the fixture if a test leaves it open.
struct Dialog
{
    QPointer<form_settingsgui> dialog;

    explicit Dialog(const TestAppDir& dir) : dialog(new form_settingsgui(dir.path())) { dialog->show(); }
    ~Dialog() { delete dialog.data(); }

    template <typename T = QWidget>
    T* get(const char* name) const
    {
        T* w = dialog->findChild<T*>(QLatin1String(name));
        if (!w)
            qFatal("no child %s", name);
        return w;
    }
    void ok() const { get<QPushButton>("ok_Button")->click(); }
    QMessageBox* box() const { return dialog ? dialog->findChild<QMessageBox*>() : nullptr; }
};

QString saved(const TestAppDir& dir, const QString& key)
{
    return QSettings(dir.file("application.ini"), QSettings::IniFormat).value(key).toString();
}

const char* const checkBoxes[6] = {"checkBoxSound",   "checkBoxSound_2", "checkBoxSound_3",
                                   "checkBoxSound_4", "checkBoxSound_5", "checkBoxSound_6"};
const char* const pathFields[6] = {"txt_SoundFile",  "txt_SoundFile2", "txt_SoundFile3",
                                   "txt_SoundFile4", "txt_SoundFile5", "txt_SoundFile6"};
const char* const fileButtons[6] = {"cmd_openFile",   "cmd_openFile_2", "cmd_openFile_3",
                                    "cmd_openFile_4", "cmd_openFile_5", "cmd_openFile_6"};
const char* const events[6] = {"User_go_Online",      "User_go_Offline",     "FileSend_Finished",
                               "FileRecive_Incoming", "FileRecive_Finished", "NewChatMessage"};

} // namespace

class tst_SettingsGui : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void frame();
    void listRowShowsItsPage_data();
    void listRowShowsItsPage();
    void defaultsWithoutAFile_data();
    void defaultsWithoutAFile();
    void storedValueShownAndSaved_data();
    void storedValueShownAndSaved();
    void okWritesEveryKey_data();
    void okWritesEveryKey();
    void cancelWritesNothing();
    void soundRows_data();
    void soundRows();
    void styleSheetList_data();
    void styleSheetList();
    void pickedStyleSheetIsFound_data();
    void pickedStyleSheetIsFound();
    void pickedStyleAppliesAtOnce();
    void refusedValues_data();
    void refusedValues();
    void oneBoxForRepeatedRefusals();
    void unwritableFileKeepsTheDialogOpen();
};

void tst_SettingsGui::cleanup()
{
    qApp->setStyleSheet(QString());
    QApplication::setStyle(QStringLiteral("Fusion"));
}

void tst_SettingsGui::frame()
{
    TestAppDir dir;
    Dialog d(dir);
    QCOMPARE(d.dialog->windowTitle(), QStringLiteral("Settings"));
    QCOMPARE(d.dialog->minimumSize(), QSize(600, 500));
    QCOMPARE(d.dialog->maximumSize(), QSize(600, 500));
    QVERIFY(d.dialog->isModal());
    QVERIFY(!d.dialog->isSizeGripEnabled());
    QCOMPARE(d.get<QStackedWidget>("stackedWidget")->currentWidget()->objectName(), QStringLiteral("Seite"));

    QWidget* ok = d.get("ok_Button");
    QCOMPARE(ok->nextInFocusChain(), d.get("cancel_Button"));
    QCOMPARE(d.get("cancel_Button")->nextInFocusChain(), d.get("help_Button"));
}

void tst_SettingsGui::listRowShowsItsPage_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("page");
    QTest::newRow("0") << 0 << "General" << "basic_page";
    QTest::newRow("1") << 1 << "Network" << "network_Page";
    QTest::newRow("2") << 2 << "User Details" << "share_Page";
    QTest::newRow("3") << 3 << "Style" << "style_page";
    QTest::newRow("4") << 4 << "Security" << "page";
    QTest::newRow("5") << 5 << "Sound" << "Seite";
}

void tst_SettingsGui::listRowShowsItsPage()
{
    QFETCH(int, row);
    QFETCH(QString, entry);
    QFETCH(QString, page);
    TestAppDir dir;
    Dialog d(dir);
    auto* list = d.get<QListWidget>("itemListWidget");
    QCOMPARE(list->count(), 6);
    QCOMPARE(list->item(row)->text(), entry);
    list->setCurrentRow((row + 1) % 6);
    list->setCurrentRow(row);
    QCOMPARE(d.get<QStackedWidget>("stackedWidget")->currentWidget()->objectName(), page);
}

void tst_SettingsGui::defaultsWithoutAFile_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("shown");

    QTest::newRow("period in seconds") << "spinBox_3" << QByteArray("value") << QVariant(30);
    QTest::newRow("log messages") << "spinBox" << QByteArray("value") << QVariant(20);
    QTest::newRow("tunnel name") << "lineEdit" << QByteArray("text") << QVariant("PalaverKit");
    for (const char* tunnel : {"spinBox_4", "spinBox_5", "spinBox_6", "spinBox_7", "spinBox_8", "spinBox_9"})
        QTest::newRow(tunnel) << tunnel << QByteArray("value") << QVariant(1);
    QTest::newRow("host") << "lineEdit_3" << QByteArray("text") << QVariant("127.0.0.1");
    QTest::newRow("destination") << "lineEdit_2" << QByteArray("text") << QVariant("test");
    QTest::newRow("port") << "spinBox_10" << QByteArray("value") << QVariant(7656);
    QTest::newRow("sheet") << "styleSheetCombo" << QByteArray("currentText") << QVariant("Default");
    QTest::newRow("sam version") << "samVersionCombo" << QByteArray("currentText") << QVariant("auto");
    QTest::newRow("rate cap") << "fileSendRateLimitSpinBox" << QByteArray("value") << QVariant(128);
    QTest::newRow("block all: live") << "blockallcheckBox" << QByteArray("enabled") << QVariant(true);
    QTest::newRow("block all: off") << "blockallcheckBox" << QByteArray("checked") << QVariant(false);
    QTest::newRow("request auth: dead") << "requestauthcheckBox" << QByteArray("enabled") << QVariant(false);
    for (const char* dead : {"spinBox_11", "checkBox_3", "checkBox_4", "lineEdit_4", "lineEdit_5"})
        QTest::newRow(dead) << dead << QByteArray("enabled") << QVariant(false);
    for (int row = 0; row < 6; ++row) {
        QTest::addRow("%s empty", pathFields[row]) << pathFields[row] << QByteArray("text") << QVariant(QString());
        QTest::addRow("%s disabled", pathFields[row]) << pathFields[row] << QByteArray("enabled") << QVariant(false);
        QTest::addRow("%s disabled", checkBoxes[row]) << checkBoxes[row] << QByteArray("enabled") << QVariant(false);
        QTest::addRow("%s off", checkBoxes[row]) << checkBoxes[row] << QByteArray("checked") << QVariant(false);
    }
}

void tst_SettingsGui::defaultsWithoutAFile()
{
    QFETCH(QString, control);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, shown);
    TestAppDir dir;
    Dialog d(dir);
    QCOMPARE(d.get(qPrintable(control))->property(property), shown);
    QVERIFY2(!QFileInfo::exists(dir.file("application.ini")), "opening the dialog must not create the file");
}

void tst_SettingsGui::storedValueShownAndSaved_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("shown");
    QTest::addColumn<QString>("saved");

    const QString period = "General/Waittime_between_rechecking_offline_users";
    QTest::newRow("5000 ms") << period << QVariant(5000) << "spinBox_3" << QByteArray("value") << QVariant(30) << "30000";
    QTest::newRow("123456 ms") << period << QVariant(123456) << "spinBox_3" << QByteArray("value") << QVariant(123)
                               << "123000";
    QTest::newRow("negative period") << period << QVariant(-5000) << "spinBox_3" << QByteArray("value") << QVariant(30)
                                     << "30000";
    QTest::newRow("period not a number") << period << QVariant("soon") << "spinBox_3" << QByteArray("value")
                                         << QVariant(30) << "30000";
    QTest::newRow("huge period") << period << QVariant(500000000) << "spinBox_3" << QByteArray("value")
                                 << QVariant(99999) << "99999000";
    QTest::newRow("log count above 99") << "General/Debug_Max_Message_count" << QVariant(500) << "spinBox"
                                        << QByteArray("value") << QVariant(99) << "99";
    QTest::newRow("inbound.quantity 7") << "Network/inbound.quantity" << QVariant(7) << "spinBox_5"
                                        << QByteArray("value") << QVariant(3) << "3";
    QTest::newRow("inbound.length 0") << "Network/inbound.length" << QVariant(0) << "spinBox_4" << QByteArray("value")
                                      << QVariant(1) << "1";
    QTest::newRow("outbound.length 3") << "Network/outbound.length" << QVariant(3) << "spinBox_8"
                                       << QByteArray("value") << QVariant(3) << "3";
    QTest::newRow("outbound.backupQuantity 0") << "Network/outbound.backupQuantity" << QVariant(0) << "spinBox_7"
                                               << QByteArray("value") << QVariant(0) << "0";
    QTest::newRow("outbound.quantity 2") << "Network/outbound.quantity" << QVariant(2) << "spinBox_9"
                                         << QByteArray("value") << QVariant(2) << "2";
    QTest::newRow("inbound.backupQuantity 2") << "Network/inbound.backupQuantity" << QVariant(2) << "spinBox_6"
                                              << QByteArray("value") << QVariant(2) << "2";
    QTest::newRow("port 65535") << "Network/SamPort" << QVariant(65535) << "spinBox_10" << QByteArray("value")
                                << QVariant(65535) << "65535";
    QTest::newRow("port 65001") << "Network/SamPort" << QVariant(65001) << "spinBox_10" << QByteArray("value")
                                << QVariant(65001) << "65001";
    QTest::newRow("port 0") << "Network/SamPort" << QVariant(0) << "spinBox_10" << QByteArray("value") << QVariant(1)
                            << "1";
    QTest::newRow("host") << "Network/SamHost" << QVariant("10.0.0.2") << "lineEdit_3" << QByteArray("text")
                          << QVariant("10.0.0.2") << "10.0.0.2";
    QTest::newRow("sam 2.0") << "Network/SamVersion" << QVariant("2.0") << "samVersionCombo"
                             << QByteArray("currentText") << QVariant("2.0") << "2.0";
    QTest::newRow("sam 3.1") << "Network/SamVersion" << QVariant("3.1") << "samVersionCombo"
                             << QByteArray("currentText") << QVariant("3.1") << "3.1";
    QTest::newRow("unknown sam version is auto")
        << "Network/SamVersion" << QVariant("3.0") << "samVersionCombo" << QByteArray("currentText") << QVariant("auto")
        << "auto";
    QTest::newRow("rate cap 512") << "Network/FileSendRateLimit" << QVariant(512) << "fileSendRateLimitSpinBox"
                                  << QByteArray("value") << QVariant(512) << "512";
    QTest::newRow("negative rate cap: none") << "Network/FileSendRateLimit" << QVariant(-4) << "fileSendRateLimitSpinBox"
                                             << QByteArray("value") << QVariant(0) << "0";
    QTest::newRow("block unknown users") << "Security/BlockAllUnknownUsers" << QVariant(true) << "blockallcheckBox"
                                         << QByteArray("checked") << QVariant(true) << "true";
    QTest::newRow("stored style") << "General/current_Style" << QVariant("Windows") << "styleCombo"
                                  << QByteArray("currentText") << QVariant("Windows") << "Windows";
    QTest::newRow("style in other case: none") << "General/current_Style" << QVariant("windows") << "styleCombo"
                                               << QByteArray("currentIndex") << QVariant(-1) << "";
    QTest::newRow("unknown style: none") << "General/current_Style" << QVariant("NoSuchStyle") << "styleCombo"
                                         << QByteArray("currentIndex") << QVariant(-1) << "";
    QTest::newRow("unknown sheet: none") << "General/current_Style_sheet" << QVariant("Gone") << "styleSheetCombo"
                                         << QByteArray("currentIndex") << QVariant(-1) << "";
}

void tst_SettingsGui::storedValueShownAndSaved()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(QString, control);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, shown);
    QFETCH(QString, saved);
    if (!QStyleFactory::keys().contains("Windows"))
        QSKIP("needs the Windows style");

    TestAppDir dir;
    dir.setValue(key, stored);
    Dialog d(dir);
    QCOMPARE(d.get(qPrintable(control))->property(property), shown);
    d.ok();
    QTRY_VERIFY(!d.dialog);
    QCOMPARE(::saved(dir, key), saved);
}

void tst_SettingsGui::okWritesEveryKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");

    // The defaults, with a tunnel name and two tunnel values changed in the dialog.
    const QList<QPair<QString, QString>> keys = {
        {"General/Debug_Max_Message_count", "20"},
        {"General/Waittime_between_rechecking_offline_users", "30000"},
        {"General/current_Style", "Fusion"},
        {"General/current_Style_sheet", "Default"},
        {"Network/SamHost", "127.0.0.1"},
        {"Network/Destination", "test"},
        {"Network/TunnelName", "Alice_2"},
        {"Network/SamPort", "7656"},
        {"Network/inbound.quantity", "2"},
        {"Network/inbound.backupQuantity", "1"},
        {"Network/inbound.length", "1"},
        {"Network/outbound.quantity", "1"},
        {"Network/outbound.backupQuantity", "0"},
        {"Network/outbound.length", "1"},
        {"Network/SessionOptionString",
         "inbound.nickname=Alice_2 inbound.quantity=2 inbound.backupQuantity=1 inbound.length=1 "
         "outbound.quantity=1 outbound.backupQuantity=0 outbound.length=1"},
        {"Network/SamVersion", "auto"},
        {"Network/FileSendRateLimit", "128"},
        {"Security/BlockAllUnknownUsers", "false"},
    };
    for (const auto& [key, value] : keys)
        QTest::newRow(qPrintable(key)) << key << value;
    for (const char* event : events) {
        QTest::addRow("Enable %s", event) << QStringLiteral("Sound/Enable/%1").arg(QLatin1String(event)) << "false";
        QTest::addRow("Path %s", event) << QStringLiteral("Sound/SoundFilePath/%1").arg(QLatin1String(event)) << "";
    }
}

void tst_SettingsGui::okWritesEveryKey()
{
    QFETCH(QString, key);
    QFETCH(QString, value);

    TestAppDir dir;
    {
        Dialog d(dir);
        d.get<QLineEdit>("lineEdit")->setText("Alice_2");
        d.get<QSpinBox>("spinBox_5")->setValue(2);
        d.get<QSpinBox>("spinBox_7")->setValue(0);
        d.ok();
        QTRY_VERIFY(!d.dialog);
    }
    const QSettings file(dir.file("application.ini"), QSettings::IniFormat);
    QVERIFY2(file.contains(key), qPrintable(key));
    QCOMPARE(file.value(key).toString(), value);
}

void tst_SettingsGui::cancelWritesNothing()
{
    TestAppDir dir;
    Dialog d(dir);
    d.get<QLineEdit>("lineEdit_2")->setText("other");
    d.get<QPushButton>("cancel_Button")->click();
    QTRY_VERIFY(!d.dialog);
    QVERIFY(!QFileInfo::exists(dir.file("application.ini")));
}

void tst_SettingsGui::soundRows_data()
{
    QTest::addColumn<QString>("storedPath");
    QTest::addColumn<bool>("storedFlag");
    QTest::addColumn<QString>("action"); // "", "pick" or "cancel"
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("hasPath"); // the picked file's path when picking, else the stored one

    QTest::newRow("empty row stays disabled") << "" << false << "" << false << false << false;
    QTest::newRow("stored path enables the box") << "/s/x.wav" << false << "" << true << false << true;
    QTest::newRow("stored path and flag") << "/s/x.wav" << true << "" << true << true << true;
    QTest::newRow("flag without a path") << "" << true << "" << false << true << false;
    QTest::newRow("picking enables, does not tick") << "" << false << "pick" << true << false << true;
    QTest::newRow("picking keeps the tick") << "/s/x.wav" << true << "pick" << true << true << true;
    QTest::newRow("cancel clears and switches off") << "/s/x.wav" << true << "cancel" << false << false << false;
}

void tst_SettingsGui::soundRows()
{
    QFETCH(QString, storedPath);
    QFETCH(bool, storedFlag);
    QFETCH(QString, action);
    QFETCH(bool, enabled);
    QFETCH(bool, checked);
    QFETCH(bool, hasPath);

    TestAppDir dir;
    const QString picked = dir.file("beep.wav");
    dir.writeFile("beep.wav", "RIFF");
    for (const char* event : events) {
        dir.setValue(QStringLiteral("Sound/SoundFilePath/%1").arg(QLatin1String(event)), storedPath);
        dir.setValue(QStringLiteral("Sound/Enable/%1").arg(QLatin1String(event)), storedFlag);
    }
    const QString path = !hasPath ? QString() : action == "pick" ? picked : storedPath;

    Dialog d(dir);
    for (int row = 0; row < 6; ++row) {
        if (!action.isEmpty()) {
            d.get<QPushButton>(fileButtons[row])->click();
            auto* files = d.dialog->findChild<QFileDialog*>();
            QVERIFY(files);
            QCOMPARE(files->windowTitle(), QStringLiteral("Open File"));
            QCOMPARE(files->windowModality(), Qt::ApplicationModal);
            QCOMPARE(files->nameFilters(), QStringList{"wav (*.wav)"});
            QCOMPARE(files->directory().absolutePath(), QDir::current().absolutePath());
            if (action == "pick") {
                files->selectFile(picked);
                static_cast<QDialog*>(files)->accept(); // QFileDialog hides accept()
            } else {
                files->reject();
            }
            QTRY_VERIFY(!d.dialog->findChild<QFileDialog*>());
        }
        QCOMPARE(d.get<QLineEdit>(pathFields[row])->text(), path);
        QVERIFY(!d.get(pathFields[row])->isEnabled());
        QCOMPARE(d.get(checkBoxes[row])->isEnabled(), enabled);
        QCOMPARE(d.get<QCheckBox>(checkBoxes[row])->isChecked(), checked);
    }
    d.ok();
    QTRY_VERIFY(!d.dialog);
    for (const char* event : events) {
        QCOMPARE(saved(dir, QStringLiteral("Sound/SoundFilePath/%1").arg(QLatin1String(event))), path);
        QCOMPARE(saved(dir, QStringLiteral("Sound/Enable/%1").arg(QLatin1String(event))),
                 checked ? QStringLiteral("true") : QStringLiteral("false"));
    }
}

void tst_SettingsGui::styleSheetList_data()
{
    QTest::addColumn<QStringList>("files"); // in qss/; a name ending "/" is a folder; empty: no qss folder
    QTest::addColumn<QStringList>("entries");

    QTest::newRow("no qss folder") << QStringList() << QStringList{"Default"};
    QTest::newRow("by name, ignoring case, ending removed")
        << QStringList{"light.qss", "Dark.qss", "blue.qss"} << QStringList{"Default", "blue", "Dark", "light"};
    QTest::newRow("other endings listed whole") << QStringList{"notes.txt", "Dark.qss"}
                                                << QStringList{"Default", "Dark", "notes.txt"};
    QTest::newRow("every .qss removed") << QStringList{"a.qss.qss"} << QStringList{"Default", "a"};
    QTest::newRow("folders and hidden files left out") << QStringList{"sub/", ".hidden.qss", "Dark.qss"}
                                                       << QStringList{"Default", "Dark"};
}

void tst_SettingsGui::styleSheetList()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, entries);
    TestAppDir dir;
    if (!files.isEmpty())
        QDir(dir.path()).mkdir("qss");
    for (const QString& name : files) {
        if (name.endsWith('/'))
            QDir(dir.path()).mkpath("qss/" + name);
        else
            dir.writeFile("qss/" + name, "QWidget{}");
    }
    Dialog d(dir);
    auto* combo = d.get<QComboBox>("styleSheetCombo");
    QStringList shown;
    for (int i = 0; i < combo->count(); ++i)
        shown << combo->itemText(i);
    QCOMPARE(shown, entries);
}

void tst_SettingsGui::pickedStyleSheetIsFound_data()
{
    QTest::addColumn<QStringList>("files"); // "name=content" in qss/
    QTest::addColumn<QString>("picked");
    QTest::addColumn<QString>("sheet");

    QTest::newRow("listed name as it is") << QStringList{"Dark.qss=QWidget{color:red}"} << "Dark"
                                          << "QWidget{color:red}";
    QTest::newRow("lower-case file for the built-in Default")
        << QStringList{"default.qss=QLabel{}"} << "Default" << "QLabel{}";
    QTest::newRow("both exist: the listed one")
        << QStringList{"Dark.qss=QWidget{}", "dark.qss=QLabel{}"} << "Dark" << "QWidget{}";
    QTest::newRow("both exist: the lower one") << QStringList{"Dark.qss=QWidget{}", "dark.qss=QLabel{}"} << "dark"
                                               << "QLabel{}";
    QTest::newRow("Default without a file removes the sheet") << QStringList{"Dark.qss=QWidget{}"} << "Default" << "";
}

void tst_SettingsGui::pickedStyleSheetIsFound()
{
    QFETCH(QStringList, files);
    QFETCH(QString, picked);
    QFETCH(QString, sheet);
    TestAppDir dir;
    QDir(dir.path()).mkdir("qss");
    for (const QString& f : files)
        dir.writeFile("qss/" + f.section('=', 0, 0), f.section('=', 1).toLatin1());
    qApp->setStyleSheet("QPushButton{}"); // replaced, even by nothing

    Dialog d(dir);
    auto* combo = d.get<QComboBox>("styleSheetCombo");
    const int index = combo->findText(picked);
    QVERIFY(index >= 0);
    combo->setCurrentIndex(index);
    emit combo->textActivated(picked);
    QCOMPARE(qApp->styleSheet(), sheet);

    // Cancel keeps the sheet for the run but not in the file.
    d.get<QPushButton>("cancel_Button")->click();
    QCOMPARE(qApp->styleSheet(), sheet);
    QVERIFY(!QFileInfo::exists(dir.file("application.ini")));
}

void tst_SettingsGui::pickedStyleAppliesAtOnce()
{
    if (!QStyleFactory::keys().contains("Windows"))
        QSKIP("needs the Windows style");
    TestAppDir dir;
    Dialog d(dir);
    auto* combo = d.get<QComboBox>("styleCombo");
    QCOMPARE(combo->currentText(), QStringLiteral("Fusion")); // the running style, by name
    combo->setCurrentIndex(combo->findText("Windows"));
    emit combo->textActivated(QStringLiteral("Windows"));
    QCOMPARE(QApplication::style()->name(), QStringLiteral("windows"));
    d.ok();
    QCOMPARE(saved(dir, "General/current_Style"), QStringLiteral("Windows"));
}

void tst_SettingsGui::refusedValues_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("field"); // named in the box; empty: accepted

    for (const auto& [control, field] : {std::pair{"lineEdit_2", "Destination"}, std::pair{"lineEdit", "Tunnel Name"}}) {
        QTest::addRow("%s: blank inside", control) << control << "My Name" << field;
        QTest::addRow("%s: equals sign", control) << control << "a=b" << field;
        QTest::addRow("%s: empty", control) << control << "" << field;
        QTest::addRow("%s: tab", control) << control << "a\tb" << field;
        QTest::addRow("%s: quote", control) << control << "a\"b" << field;
        QTest::addRow("%s: trailing blank", control) << control << "alice " << field;
        QTest::addRow("%s: non-ASCII", control) << control << QString::fromUtf8("J\xc3\xbcrgen") << field;
        QTest::addRow("%s: letters, digits, . _ -", control) << control << "Alice_1.home-pc" << "";
    }
}

void tst_SettingsGui::refusedValues()
{
    QFETCH(QString, control);
    QFETCH(QString, value);
    QFETCH(QString, field);
    TestAppDir dir;
    Dialog d(dir);
    d.get<QLineEdit>(qPrintable(control))->setText(value);
    d.ok();
    if (field.isEmpty()) {
        QTRY_VERIFY(!d.dialog);
        QCOMPARE(saved(dir, control == "lineEdit" ? "Network/TunnelName" : "Network/Destination"), value);
        return;
    }
    QVERIFY2(d.dialog && d.dialog->isVisible(), "a refused value keeps the dialog open");
    QMessageBox* box = d.box();
    QVERIFY(box);
    QVERIFY(box->isVisible());
    QCOMPARE(box->windowModality(), Qt::ApplicationModal);
    QVERIFY2(box->informativeText().contains('"' + field + '"'), qPrintable(box->informativeText()));
    QCOMPARE(d.get<QStackedWidget>("stackedWidget")->currentWidget()->objectName(), QStringLiteral("network_Page"));
    QVERIFY(!QFileInfo::exists(dir.file("application.ini")));

    // Mended, OK saves.
    box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(!d.box());
    d.get<QLineEdit>(qPrintable(control))->setText("fine");
    d.ok();
    QTRY_VERIFY(!d.dialog);
    QCOMPARE(saved(dir, control == "lineEdit" ? "Network/TunnelName" : "Network/Destination"), QStringLiteral("fine"));
}

void tst_SettingsGui::oneBoxForRepeatedRefusals()
{
    TestAppDir dir;
    Dialog d(dir);
    d.get<QLineEdit>("lineEdit_2")->setText("My Name");
    for (int i = 0; i < 5; ++i)
        d.ok();
    QCOMPARE(d.dialog->findChildren<QMessageBox*>().size(), 1);
}

void tst_SettingsGui::unwritableFileKeepsTheDialogOpen()
{
    TestAppDir dir;
    QVERIFY(QDir(dir.path()).mkdir("application.ini")); // a folder where the file must go
    Dialog d(dir);
    d.ok();
    QVERIFY(d.dialog);
    QMessageBox* box = d.box();
    QVERIFY(box);
    QVERIFY2(box->informativeText().contains("application.ini"), qPrintable(box->informativeText()));
}

QTEST_MAIN(tst_SettingsGui)
#include "tst_settingsgui.moc"
