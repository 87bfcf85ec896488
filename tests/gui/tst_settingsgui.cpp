/*
 * Drives the settings dialog through its child widgets, found by object name, and checks what it
 * shows and what it leaves in application.ini. A test fills a temporary application directory,
 * opens the dialog on it, sets controls or clicks buttons, then reads the file back, either as raw
 * bytes or as keys. Two rules run through the tests: OK writes nothing that was not changed, and a
 * stored value the controls cannot show survives. The tests share the application-wide style and
 * style sheet, which are reset after each run, so the dialogs may change them freely.
 */
#include "gui/form_settingsgui.h"

#include "TestAppDir.h"

#include "base/AppConfig.h"

#include <QPointer>
#include <QtTest>
#include <QtWidgets>

namespace {

// One open dialog on a test directory, deleted with the fixture if a test leaves it open.
struct Dialog
{
    // Turns null by itself when the dialog is destroyed, which is how the tests see that it has
    // closed. Check it before use after ok() or a click on Cancel.
    QPointer<form_settingsgui> dialog;

    // The directory must already hold the files a test wants shown, because the dialog is built
    // and shown right here.
    explicit Dialog(const TestAppDir& dir) : dialog(new form_settingsgui(dir.path())) { dialog->show(); }
    // Deleting null does nothing, so this also fits a dialog that has already deleted itself.
    ~Dialog() { delete dialog.data(); }

    // Finds a child by object name at any depth. Without a type it accepts any widget, enough for
    // properties and isEnabled(); with a type, a child of that name but another class counts as
    // missing. The result is never null, since qFatal() ends the program first. The dialog itself
    // must still exist.
    template <typename T = QWidget>
    T* get(const char* name) const
    {
        T* w = dialog->findChild<T*>(QLatin1String(name));
        if (!w)
            qFatal("no child %s", name);
        return w;
    }
    void ok() const { get<QPushButton>("ok_Button")->click(); }
    // Null both when no message box is open and when the dialog is gone, so a test can poll it
    // while a box is closing.
    QMessageBox* box() const { return dialog ? dialog->findChild<QMessageBox*>() : nullptr; }
};

// Reads the file through a fresh QSettings and returns text, so a flag comes back as "true" or
// "false". A missing key and an empty value both give an empty string; where that difference
// matters, compare the bytes or use keys().
QString saved(const TestAppDir& dir, const QString& key)
{
    return QSettings(dir.file("application.ini"), QSettings::IniFormat).value(key).toString();
}

// The next three arrays run parallel to this one: the same index means the same sound row. Index
// 5, for example, is checkBoxSound_6, txt_SoundFile6, cmd_openFile_6 and NewChatMessage. The first
// name of each widget array has no number, and the path fields number without an underscore, so
// the names cannot be built from the index.
const char* const checkBoxes[6] = {"checkBoxSound",   "checkBoxSound_2", "checkBoxSound_3",
                                   "checkBoxSound_4", "checkBoxSound_5", "checkBoxSound_6"};
const char* const pathFields[6] = {"txt_SoundFile",  "txt_SoundFile2", "txt_SoundFile3",
                                   "txt_SoundFile4", "txt_SoundFile5", "txt_SoundFile6"};
const char* const fileButtons[6] = {"cmd_openFile",   "cmd_openFile_2", "cmd_openFile_3",
                                    "cmd_openFile_4", "cmd_openFile_5", "cmd_openFile_6"};
const char* const events[6] = {"User_go_Online",      "User_go_Offline",     "FileSend_Finished",
                               "FileRecive_Incoming", "FileRecive_Finished", "NewChatMessage"};

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order declared. A
// slot ending in _data fills the table for the slot of the same name, which then runs once per row
// with a directory and dialog of its own.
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
    void storedValueShownAndKept_data();
    void storedValueShownAndKept();
    void tunnelOptionsShown_data();
    void tunnelOptionsShown();
    void okKeepsTheFile_data();
    void okKeepsTheFile();
    void changeWritesThatValueAlone_data();
    void changeWritesThatValueAlone();
    void changedBackWritesNothing();
    void handWrittenOptionsReachTheCore();
    void opensOverItsParent();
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

// Qt Test calls this after each test function, and after each row of a table. Style and style
// sheet belong to the application and outlive the dialog, so without the reset a picked one would
// leak into the next test.
void tst_SettingsGui::cleanup()
{
    qApp->setStyleSheet(QString());
    QApplication::setStyle(QStringLiteral("Fusion"));
}

// Checks the fixed outer properties of a newly opened dialog. Equal minimum and maximum sizes mean
// that it cannot be resized.
void tst_SettingsGui::frame()
{
    TestAppDir dir;
    Dialog d(dir);
    QCOMPARE(d.dialog->windowTitle(), QStringLiteral("Settings"));
    QCOMPARE(d.dialog->minimumSize(), QSize(600, 500));
    QCOMPARE(d.dialog->maximumSize(), QSize(600, 500));
    QVERIFY(d.dialog->isModal());
    QVERIFY(!d.dialog->isSizeGripEnabled());
    // The first page shown is the one for the last list entry, Sound, not the one for General.
    // Other tests build on this when they check that the dialog turned to another page.
    QCOMPARE(d.get<QStackedWidget>("stackedWidget")->currentWidget()->objectName(), QStringLiteral("Seite"));

    // Tab must go from OK to Cancel to Help. Reordering the buttons or their creation can change
    // this chain without any visible sign.
    QWidget* ok = d.get("ok_Button");
    QCOMPARE(ok->nextInFocusChain(), d.get("cancel_Button"));
    QCOMPARE(d.get("cancel_Button")->nextInFocusChain(), d.get("help_Button"));
}

// Ties the list's row numbers to the page objects. Several object names say nothing of their
// entry, such as "share_Page" for User Details and "page" for Security, so the pairs have to be
// written out.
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
    // Goes to a neighbouring row first, because selecting the row that is already current emits no
    // signal and the page would not be switched by this test. For row 5 the neighbour is (5 + 1) %
    // 6 = 0.
    list->setCurrentRow((row + 1) % 6);
    list->setCurrentRow(row);
    QCOMPARE(d.get<QStackedWidget>("stackedWidget")->currentWidget()->objectName(), page);
}

// What the controls show when there is no application.ini. The expected values are compared
// through Qt properties, so one table can cover spin boxes, check boxes, line edits and combo
// boxes alike. For the tunnel boxes the property is the text, as their number would not reveal the
// special wording.
void tst_SettingsGui::defaultsWithoutAFile_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("shown");

    QTest::newRow("period in seconds") << "spinBox_3" << QByteArray("value") << QVariant(30);
    QTest::newRow("log messages") << "spinBox" << QByteArray("value") << QVariant(20);
    QTest::newRow("notifications on") << "desktopNotificationsCheckBox" << QByteArray("checked") << QVariant(true);
    // Without SessionOptionString the core sends no tunnel options: the router's own apply.
    QTest::newRow("tunnel name: none") << "lineEdit" << QByteArray("text") << QVariant(QString());
    QTest::newRow("tunnel name: says so") << "lineEdit" << QByteArray("placeholderText") << QVariant("router default");
    for (const char* tunnel : {"spinBox_4", "spinBox_5", "spinBox_6", "spinBox_7", "spinBox_8", "spinBox_9"})
        QTest::newRow(tunnel) << tunnel << QByteArray("text") << QVariant("router default");
    QTest::newRow("nothing sent") << "sessionOptionsField" << QByteArray("text") << QVariant(QString());
    QTest::newRow("nothing sent: says so") << "sessionOptionsField" << QByteArray("placeholderText")
                                           << QVariant("no options: the router's defaults apply");
    QTest::newRow("tunnel controls live") << "spinBox_4" << QByteArray("enabled") << QVariant(true);
    QTest::newRow("host") << "lineEdit_3" << QByteArray("text") << QVariant("127.0.0.1");
    QTest::newRow("destination") << "lineEdit_2" << QByteArray("text") << QVariant("test");
    QTest::newRow("port") << "spinBox_10" << QByteArray("value") << QVariant(7656);
    QTest::newRow("sheet") << "styleSheetCombo" << QByteArray("currentText") << QVariant("Default");
    QTest::newRow("sam version") << "samVersionCombo" << QByteArray("currentText") << QVariant("auto");
    QTest::newRow("rate cap") << "fileSendRateLimitSpinBox" << QByteArray("value") << QVariant(128);
    QTest::newRow("block all: live") << "blockallcheckBox" << QByteArray("enabled") << QVariant(true);
    QTest::newRow("block all: off") << "blockallcheckBox" << QByteArray("checked") << QVariant(false);
    QTest::newRow("request auth: dead") << "requestauthcheckBox" << QByteArray("enabled") << QVariant(false);
    // These controls are shown but cannot be used.
    for (const char* dead : {"spinBox_11", "checkBox_3", "checkBox_4", "lineEdit_4", "lineEdit_5"})
        QTest::newRow(dead) << dead << QByteArray("enabled") << QVariant(false);
    // Without a stored path a sound row is disabled and unticked. The path field is disabled in
    // any case, since a path comes from the file dialog and is not typed.
    for (int row = 0; row < 6; ++row) {
        QTest::addRow("%s empty", pathFields[row]) << pathFields[row] << QByteArray("text") << QVariant(QString());
        QTest::addRow("%s disabled", pathFields[row]) << pathFields[row] << QByteArray("enabled") << QVariant(false);
        QTest::addRow("%s disabled", checkBoxes[row]) << checkBoxes[row] << QByteArray("enabled") << QVariant(false);
        QTest::addRow("%s off", checkBoxes[row]) << checkBoxes[row] << QByteArray("checked") << QVariant(false);
    }
}

// Each row checks one property and then presses OK on the untouched dialog. Defaults that are
// merely displayed must not be written, or they would turn into explicit settings.
void tst_SettingsGui::defaultsWithoutAFile()
{
    QFETCH(QString, control);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, shown);
    TestAppDir dir;
    Dialog d(dir);
    QCOMPARE(d.get(qPrintable(control))->property(property), shown);
    d.ok();
    // The dialog is deleted some time after the click, so this runs the event loop until the
    // guarded pointer turns null, and fails if that takes too long. Checks on the final state of
    // the file come after it.
    QTRY_VERIFY(!d.dialog);
    QVERIFY2(!QFileInfo::exists(dir.file("application.ini")), "opening the dialog and OK must not create the file");
}

void tst_SettingsGui::storedValueShownAndKept_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("shown");

    // The controls cannot show every stored value; OK keeps the stored one all the same.
    const QString period = "General/Waittime_between_rechecking_offline_users";
    // The file holds milliseconds, the box whole seconds. 123456 ms shows as 123, the rest being
    // dropped. 5000 ms, a negative number and plain text all show 30, and 500000000 ms, which
    // would be 500000 s, stops at 99999.
    QTest::newRow("5000 ms") << period << QVariant(5000) << "spinBox_3" << QByteArray("value") << QVariant(30);
    QTest::newRow("123456 ms") << period << QVariant(123456) << "spinBox_3" << QByteArray("value") << QVariant(123);
    QTest::newRow("negative period") << period << QVariant(-5000) << "spinBox_3" << QByteArray("value") << QVariant(30);
    QTest::newRow("period not a number") << period << QVariant("soon") << "spinBox_3" << QByteArray("value")
                                         << QVariant(30);
    QTest::newRow("huge period") << period << QVariant(500000000) << "spinBox_3" << QByteArray("value")
                                 << QVariant(99999);
    QTest::newRow("log count above 99") << "General/Debug_Max_Message_count" << QVariant(500) << "spinBox"
                                        << QByteArray("value") << QVariant(99);
    QTest::newRow("notifications off") << "General/Desktop_Notifications" << QVariant(false)
                                       << "desktopNotificationsCheckBox" << QByteArray("checked") << QVariant(false);
    // A tunnel key without the string is not sent: the router's default is in effect.
    QTest::newRow("inbound.length key alone") << "Network/inbound.length" << QVariant(1) << "spinBox_4"
                                              << QByteArray("text") << QVariant("router default");
    QTest::newRow("TunnelName key alone") << "Network/TunnelName" << QVariant("PalaverKit") << "lineEdit"
                                          << QByteArray("text") << QVariant(QString());
    QTest::newRow("port 65535") << "Network/SamPort" << QVariant(65535) << "spinBox_10" << QByteArray("value")
                                << QVariant(65535);
    // The port box does not go down to 0 and shows 1 instead. Saving what it shows would therefore
    // change the file.
    QTest::newRow("port 0") << "Network/SamPort" << QVariant(0) << "spinBox_10" << QByteArray("value") << QVariant(1);
    QTest::newRow("host") << "Network/SamHost" << QVariant("10.0.0.2") << "lineEdit_3" << QByteArray("text")
                          << QVariant("10.0.0.2");
    QTest::newRow("sam 2.0") << "Network/SamVersion" << QVariant("2.0") << "samVersionCombo"
                             << QByteArray("currentText") << QVariant("2.0");
    QTest::newRow("sam 3.1") << "Network/SamVersion" << QVariant("3.1") << "samVersionCombo"
                             << QByteArray("currentText") << QVariant("3.1");
    // A version outside the list is shown as "auto" rather than as an empty selection, unlike an
    // unknown style or style sheet below.
    QTest::newRow("unknown sam version is auto") << "Network/SamVersion" << QVariant("3.0") << "samVersionCombo"
                                                 << QByteArray("currentText") << QVariant("auto");
    QTest::newRow("rate cap 512") << "Network/FileSendRateLimit" << QVariant(512) << "fileSendRateLimitSpinBox"
                                  << QByteArray("value") << QVariant(512);
    QTest::newRow("negative rate cap: none") << "Network/FileSendRateLimit" << QVariant(-4)
                                             << "fileSendRateLimitSpinBox" << QByteArray("value") << QVariant(0);
    QTest::newRow("block unknown users") << "Security/BlockAllUnknownUsers" << QVariant(true) << "blockallcheckBox"
                                         << QByteArray("checked") << QVariant(true);
    QTest::newRow("stored style") << "General/current_Style" << QVariant("Windows") << "styleCombo"
                                  << QByteArray("currentText") << QVariant("Windows");
    // Style names are matched with case, so "windows" does not select "Windows". Index -1 means
    // that nothing is selected; falling back to the first entry would show a style that is not
    // stored.
    QTest::newRow("style in other case: none") << "General/current_Style" << QVariant("windows") << "styleCombo"
                                               << QByteArray("currentIndex") << QVariant(-1);
    QTest::newRow("unknown style: none") << "General/current_Style" << QVariant("NoSuchStyle") << "styleCombo"
                                         << QByteArray("currentIndex") << QVariant(-1);
    QTest::newRow("unknown sheet: none") << "General/current_Style_sheet" << QVariant("Gone") << "styleSheetCombo"
                                         << QByteArray("currentIndex") << QVariant(-1);
}

void tst_SettingsGui::storedValueShownAndKept()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(QString, control);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, shown);
    // The "stored style" row needs an entry called exactly "Windows". The check stands in the
    // shared body, so where the style is missing all rows of this test are skipped, not that one
    // alone.
    if (!QStyleFactory::keys().contains("Windows"))
        QSKIP("needs the Windows style");

    TestAppDir dir;
    dir.setValue(key, stored);
    // Taken after the value is stored and before the dialog exists, so the comparison at the end
    // also catches a write made while the dialog is being opened.
    const QByteArray before = dir.readFile("application.ini");
    Dialog d(dir);
    QCOMPARE(d.get(qPrintable(control))->property(property), shown);
    d.ok();
    QTRY_VERIFY(!d.dialog);
    QCOMPARE(dir.readFile("application.ini"), before);
}

// Feeds hand-written option strings to the dialog and lists what the tunnel controls make of them.
// As soon as one part cannot be shown exactly, the controls are locked and a note quotes that
// part, because editing could otherwise lose it.
void tst_SettingsGui::tunnelOptionsShown_data()
{
    QTest::addColumn<QByteArray>("options"); // as written by hand after "SessionOptionString="
    // Tunnel name, then inbound length, quantity, backup quantity, outbound the same.
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("problem"); // in the note; empty: the controls edit the string

    const QString dflt = "router default";
    QTest::newRow("none") << QByteArray() << QStringList{"", dflt, dflt, dflt, dflt, dflt, dflt} << "";
    QTest::newRow("as older versions wrote it")
        << QByteArray("inbound.nickname=PalaverKit inbound.quantity=1 inbound.backupQuantity=1 inbound.length=1 "
                      "outbound.quantity=1 outbound.backupQuantity=1 outbound.length=1")
        << QStringList{"PalaverKit", "1", "1", "1", "1", "1", "1"} << "";
    // The expected list follows the order of the controls, not that of the string: the 2 is the
    // inbound quantity at index 2, the 3 the outbound length at index 4. The double blank between
    // the options does no harm.
    QTest::newRow("one option, any order") << QByteArray("outbound.length=3  inbound.quantity=2")
                                           << QStringList{"", dflt, "2", dflt, "3", dflt, dflt} << "";
    // In a length box the value 0 stands for "router default", so a real length of 0 has no way to
    // be shown. The quantity beside it is still displayed, though locked. Both lengths are a
    // problem here; the test looks for the first one in the note.
    QTest::newRow("zero hops") << QByteArray("inbound.length=0 outbound.length=0 inbound.quantity=2")
                               << QStringList{"", dflt, "2", dflt, dflt, dflt, dflt} << "\"inbound.length=0\"";
    // An unknown option locks the controls but does not stop the known ones from being read: the
    // inbound length still shows 2.
    QTest::newRow("options the dialog has no control for")
        << QByteArray("inbound.length=2 i2cp.leaseSetEncType=4,0 foo=bar")
        << QStringList{"", "2", dflt, dflt, dflt, dflt, dflt} << "\"i2cp.leaseSetEncType=4,0\"";
    QTest::newRow("above the range") << QByteArray("inbound.quantity=5") << QStringList{"", dflt, dflt, dflt, dflt, dflt, dflt}
                                     << "\"inbound.quantity=5\"";
    // As a number this would be 2, but the text differs from the plain "2", so it counts as
    // something the control cannot show.
    QTest::newRow("leading zero") << QByteArray("inbound.length=02") << QStringList{"", dflt, dflt, dflt, dflt, dflt, dflt}
                                  << "\"inbound.length=02\"";
    // The first value wins in the display, and the note quotes the repetition.
    QTest::newRow("given twice") << QByteArray("inbound.length=2 inbound.length=3")
                                 << QStringList{"", "2", dflt, dflt, dflt, dflt, dflt} << "\"inbound.length=3\"";
    QTest::newRow("not name=value") << QByteArray("inbound.length=2 shortcut")
                                    << QStringList{"", "2", dflt, dflt, dflt, dflt, dflt} << "\"shortcut\"";
    // The tunnel name field does not accept "=", so such a stored name is reported instead of
    // being put into the field.
    QTest::newRow("tunnel name the field refuses")
        << QByteArray("inbound.nickname=a=b") << QStringList{"", dflt, dflt, dflt, dflt, dflt, dflt}
        << "\"inbound.nickname=a=b\"";
}

// Opens the dialog on the given string and checks three things together: the tunnel controls, the
// read-only field with the whole string, and the note with the locked state.
void tst_SettingsGui::tunnelOptionsShown()
{
    QFETCH(QByteArray, options);
    QFETCH(QStringList, shown);
    QFETCH(QString, problem);
    TestAppDir dir;
    // For an empty string no file is written at all, so that row covers a missing file and not an
    // empty key.
    if (!options.isEmpty())
        dir.writeFile("application.ini", "[Network]\nSessionOptionString=" + options + '\n');
    Dialog d(dir);
    QStringList texts{d.get<QLineEdit>("lineEdit")->text()};
    // This order matches the expected list: inbound length, quantity and backup quantity, then the
    // same for outbound. The object names do not follow it, since the outbound backup quantity is
    // spinBox_7 and comes last.
    for (const char* box : {"spinBox_4", "spinBox_5", "spinBox_6", "spinBox_8", "spinBox_9", "spinBox_7"})
        texts << d.get<QSpinBox>(box)->text();
    QCOMPARE(texts, shown);

    auto* sent = d.get<QLineEdit>("sessionOptionsField");
    QVERIFY(sent->isReadOnly());
    QCOMPARE(sent->text(), QString::fromLatin1(options)); // as it stands, blanks and all
    auto* note = d.get<QLabel>("sessionOptionsNote");
    const bool editable = problem.isEmpty();
    // isHidden() tells whether the note itself has been hidden. isVisible() would not do, as it is
    // also false for a widget on a page that is not the current one, and the dialog opens on the
    // Sound page.
    QCOMPARE(note->isHidden(), editable);
    for (const char* control : {"lineEdit", "spinBox_4", "spinBox_5", "spinBox_6", "spinBox_7", "spinBox_8", "spinBox_9"})
        QCOMPARE(d.get(control)->isEnabled(), editable);
    if (!editable) {
        QVERIFY2(note->text().contains(problem), qPrintable(note->text()));
        QVERIFY2(note->text().contains("application.ini"), qPrintable(note->text()));
    }
}

// Files that must come through OK unchanged. They differ in ways that a comparison of keys would
// miss, such as order, quoting, blanks and comments, and so the test compares bytes.
void tst_SettingsGui::okKeepsTheFile_data()
{
    QTest::addColumn<QByteArray>("file"); // application.ini, byte for byte

    QTest::newRow("option string only")
        << QByteArray("[Network]\nSessionOptionString=inbound.length=0 outbound.length=0 inbound.quantity=3\n");
    QTest::newRow("no tunnel keys") << QByteArray("[Network]\nSamHost=127.0.0.1\nSamPort=7656\n");
    // The file exists but holds nothing; OK must leave it empty rather than fill it with defaults.
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("explicit keys, as older versions wrote them")
        << QByteArray("[General]\nDebug_Max_Message_count=20\nWaittime_between_rechecking_offline_users=30000\n"
                      "current_Style=Fusion\ncurrent_Style_sheet=Default\n\n"
                      "[Network]\nSamHost=127.0.0.1\nDestination=test\nTunnelName=PalaverKit\nSamPort=7656\n"
                      "inbound.quantity=1\ninbound.backupQuantity=1\ninbound.length=1\noutbound.quantity=1\n"
                      "outbound.backupQuantity=1\noutbound.length=1\nSessionOptionString=inbound.nickname=PalaverKit "
                      "inbound.quantity=1 inbound.backupQuantity=1 inbound.length=1 outbound.quantity=1 "
                      "outbound.backupQuantity=1 outbound.length=1\nSamVersion=auto\nFileSendRateLimit=128\n");
    // The key says 1 and the string says 3. OK must not bring the two into line when nobody
    // touched the tunnel controls.
    QTest::newRow("keys that disagree with the string")
        << QByteArray("[Network]\nTunnelName=Other\ninbound.length=1\nSessionOptionString=inbound.length=3\n");
    QTest::newRow("string the dialog cannot show")
        << QByteArray("[Network]\nSessionOptionString=inbound.length=0 i2cp.leaseSetEncType=4,0 foo=bar\n");
    QTest::newRow("quoted, with double blanks")
        << QByteArray("[Network]\nSessionOptionString=\"inbound.nickname=x  inbound.length=2\"\n");
    // Any write through QSettings would drop the comment line and the blanks around "=", so this
    // row shows whether the file was rewritten at all.
    QTest::newRow("comments and odd spacing") << QByteArray("; my router\n[Network]\nSamPort = 7656\n");
}

// Presses OK on an untouched dialog. A rewrite with equal values is a failure too if it alters a
// single byte.
void tst_SettingsGui::okKeepsTheFile()
{
    QFETCH(QByteArray, file);
    TestAppDir dir;
    dir.writeFile("application.ini", file);
    Dialog d(dir);
    d.ok();
    QTRY_VERIFY(!d.dialog);
    QCOMPARE(dir.readFile("application.ini"), file);
}

// Each row changes one control and lists the keys that may differ afterwards. Everything not
// listed has to stay as it was.
void tst_SettingsGui::changeWritesThatValueAlone_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QVariant>("value"); // what the user puts into the control
    QTest::addColumn<QVariantMap>("changes"); // key -> new value; an invalid value: the key is gone

    // Holds values the controls cannot show, so that a control saved without being changed gives
    // itself away: port 0 would become 1, version 3.0 "auto", the 5000 ms period 30000. The
    // outbound quantity is 1 in its key but 2 in the string, which reveals a string rebuilt from
    // the keys.
    const QByteArray full =
        "[General]\nDebug_Max_Message_count=20\nWaittime_between_rechecking_offline_users=5000\n"
        "current_Style_sheet=Gone\n\n"
        "[Network]\nSamHost=127.0.0.1\nDestination=test\nTunnelName=PalaverKit\nSamPort=0\n"
        "inbound.quantity=1\ninbound.length=1\noutbound.quantity=1\n"
        "SessionOptionString=inbound.nickname=PalaverKit inbound.length=1 outbound.quantity=2 inbound.quantity=1\n"
        "SamVersion=3.0\n\n[Sound]\nSoundFilePath\\NewChatMessage=/s/new.wav\nEnable\\NewChatMessage=true\n";
    const QString options = "Network/SessionOptionString";
    // 60 seconds in the box become 60000 milliseconds in the file.
    QTest::newRow("period") << full << "spinBox_3" << QVariant(60)
                            << QVariantMap{{"General/Waittime_between_rechecking_offline_users", "60000"}};
    QTest::newRow("log count") << full << "spinBox" << QVariant(50)
                               << QVariantMap{{"General/Debug_Max_Message_count", "50"}};
    QTest::newRow("notifications") << full << "desktopNotificationsCheckBox" << QVariant(false)
                                   << QVariantMap{{"General/Desktop_Notifications", "false"}};
    QTest::newRow("host") << full << "lineEdit_3" << QVariant("10.0.0.2")
                          << QVariantMap{{"Network/SamHost", "10.0.0.2"}};
    QTest::newRow("port") << full << "spinBox_10" << QVariant(7657) << QVariantMap{{"Network/SamPort", "7657"}};
    QTest::newRow("sam version") << full << "samVersionCombo" << QVariant("2.0")
                                 << QVariantMap{{"Network/SamVersion", "2.0"}};
    QTest::newRow("block unknown") << full << "blockallcheckBox" << QVariant(true)
                                   << QVariantMap{{"Security/BlockAllUnknownUsers", "true"}};
    // In the INI text a backslash separates nested groups, so the line Enable\NewChatMessage under
    // [Sound] is read as the key Sound/Enable/NewChatMessage.
    QTest::newRow("sound off") << full << "checkBoxSound_6" << QVariant(false)
                               << QVariantMap{{"Sound/Enable/NewChatMessage", "false"}};
    // A tunnel value changes in place in the string, and in its own key.
    QTest::newRow("inbound length")
        << full << "spinBox_4" << QVariant(3)
        << QVariantMap{{options, "inbound.nickname=PalaverKit inbound.length=3 outbound.quantity=2 inbound.quantity=1"},
                       {"Network/inbound.length", "3"}};
    QTest::newRow("tunnel name")
        << full << "lineEdit" << QVariant("Alice")
        << QVariantMap{{options, "inbound.nickname=Alice inbound.length=1 outbound.quantity=2 inbound.quantity=1"},
                       {"Network/TunnelName", "Alice"}};
    // The lowest position of the box is the one shown as "router default". Choosing it takes the
    // option out of the string and removes its own key as well, while the options around it keep
    // their order.
    QTest::newRow("back to the router's default")
        << full << "spinBox_9" << QVariant(-1)
        << QVariantMap{{options, "inbound.nickname=PalaverKit inbound.length=1 inbound.quantity=1"},
                       {"Network/outbound.quantity", QVariant()}};
    // For a backup quantity 0 is a real value and is written, whereas 0 in a length box means
    // "router default". As the string did not have this option yet, it is appended at the end.
    QTest::newRow("a new option goes last")
        << full << "spinBox_7" << QVariant(0)
        << QVariantMap{{options, "inbound.nickname=PalaverKit inbound.length=1 outbound.quantity=2 inbound.quantity=1 "
                                 "outbound.backupQuantity=0"},
                       {"Network/outbound.backupQuantity", "0"}};
    // With no string stored, the first option creates one holding just that option. The other
    // tunnel values stay out of it, so the router's defaults go on applying to them.
    QTest::newRow("first option of none") << QByteArray("[Network]\nSamPort=7656\n") << "spinBox_8" << QVariant(2)
                                          << QVariantMap{{options, "outbound.length=2"},
                                                         {"Network/outbound.length", "2"}};
    // When the last option goes, the key itself is removed instead of being left with an empty
    // value. The file never had a Network/inbound.length key, so none is listed as gone.
    QTest::newRow("last option gone: no string")
        << QByteArray("[Network]\nSessionOptionString=inbound.length=2\n") << "spinBox_4" << QVariant(0)
        << QVariantMap{{options, QVariant()}};
    // Kept as it stands (QSettings stores the hand-written comma as a list, read back whole).
    QTest::newRow("string the dialog cannot show")
        << QByteArray("[Network]\nSessionOptionString=inbound.length=0 i2cp.leaseSetEncType=4,0 foo=bar\n")
        << "spinBox_10" << QVariant(7000) << QVariantMap{{"Network/SamPort", "7000"}};
}

namespace {

// Sets a control by its type. These setters emit the general change signals but not those reserved
// for the user, such as textEdited, clicked or textActivated. A combo box that cannot be edited
// ignores a text it does not list. An unsupported type stops the program, as a row that changes
// nothing would prove nothing.
void setControl(QWidget* control, const QVariant& value)
{
    if (auto* box = qobject_cast<QSpinBox*>(control))
        box->setValue(value.toInt());
    else if (auto* line = qobject_cast<QLineEdit*>(control))
        line->setText(value.toString());
    else if (auto* check = qobject_cast<QCheckBox*>(control))
        check->setChecked(value.toBool());
    else if (auto* combo = qobject_cast<QComboBox*>(control))
        combo->setCurrentText(value.toString());
    else
        qFatal("no way to set %s", qPrintable(control->objectName()));
}

// Every key of the file, as the core reads it.
QMap<QString, QString> keys(const TestAppDir& dir)
{
    const QSettings file(dir.file("application.ini"), QSettings::IniFormat);
    QMap<QString, QString> all;
    const QStringList names = file.allKeys();
    // QSettings splits a hand-written value at its commas, and the plain toString() of such a list
    // is empty. toText() gives the whole text back, so "i2cp.leaseSetEncType=4,0" can be compared
    // before and after a save.
    for (const QString& key : names)
        all.insert(key, AppConfig::toText(file.value(key)));
    return all;
}

} // namespace

// Reads all keys before the dialog opens, applies the listed changes to that map and expects the
// file to match it after OK. Comparing whole maps also catches keys that were added or lost on the
// side.
void tst_SettingsGui::changeWritesThatValueAlone()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, control);
    QFETCH(QVariant, value);
    QFETCH(QVariantMap, changes);
    TestAppDir dir;
    dir.writeFile("application.ini", file);
    QMap<QString, QString> expected = keys(dir);
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        // An invalid value marks a key that must vanish. It has to be in the file to begin with:
        // remove() must report exactly one hit, or the row would expect the loss of something that
        // was never there.
        if (it.value().isValid())
            expected.insert(it.key(), it.value().toString());
        else
            QVERIFY2(expected.remove(it.key()) == 1, qPrintable(it.key()));
    }

    Dialog d(dir);
    setControl(d.get(qPrintable(control)), value);
    // The read-only field must follow the change at once, before OK. Where the key is to vanish,
    // the invalid value converts to an empty text, which is what the field should then show.
    if (changes.contains("Network/SessionOptionString"))
        QCOMPARE(d.get<QLineEdit>("sessionOptionsField")->text(), changes.value("Network/SessionOptionString").toString());
    d.ok();
    QTRY_VERIFY(!d.dialog);
    QCOMPARE(keys(dir), expected);
}

// Changes a tunnel length by keyboard and brings it back. With the old value restored, the dialog
// must return to the stored text, not to a rebuilt one that merely means the same, and OK must
// leave the file alone.
void tst_SettingsGui::changedBackWritesNothing()
{
    TestAppDir dir;
    const QString options = "inbound.length=2  outbound.length=3";
    const QByteArray file = "[Network]\nSessionOptionString=" + options.toLatin1() + '\n';
    dir.writeFile("application.ini", file);
    Dialog d(dir);
    auto* length = d.get<QSpinBox>("spinBox_4");
    auto* sent = d.get<QLineEdit>("sessionOptionsField");
    length->setFocus();
    // One key press is one step, here from 2 to 3, taken through the box's own key handling and
    // not through setValue().
    QTest::keyClick(length, Qt::Key_Up);
    QCOMPARE(length->value(), 3);
    // While the value differs from the stored one, the string is rebuilt with single blanks, so
    // the double blank is gone for the moment.
    QCOMPARE(sent->text(), QStringLiteral("inbound.length=3 outbound.length=3"));
    // Three steps down lead from 3 to 0, the "router default" position, and the option leaves the
    // string.
    QTest::keyClick(length, Qt::Key_Down);
    QTest::keyClick(length, Qt::Key_Down);
    QTest::keyClick(length, Qt::Key_Down);
    QCOMPARE(length->text(), QStringLiteral("router default"));
    QCOMPARE(sent->text(), QStringLiteral("outbound.length=3"));
    // Two steps up lead from 0 back to the stored 2.
    QTest::keyClick(length, Qt::Key_Up);
    QTest::keyClick(length, Qt::Key_Up);
    QCOMPARE(sent->text(), options); // the stored text again, both blanks
    d.ok();
    QTRY_VERIFY(!d.dialog);
    QCOMPARE(dir.readFile("application.ini"), file);
}

void tst_SettingsGui::handWrittenOptionsReachTheCore()
{
    // What the core puts into SESSION CREATE: QSettings alone reads the comma as a list, whose
    // text is empty, and the session would go out without any option.
    const QString options = "inbound.length=0 i2cp.leaseSetEncType=4,0 foo=bar";
    TestAppDir dir;
    dir.writeFile("application.ini", "[Network]\nSessionOptionString=" + options.toLatin1() + '\n');
    // Checked before the dialog opens as well, so a failure further down can be put down to the
    // dialog and not to the reading.
    QCOMPARE(AppConfig::readText(dir.path(), AppConfig::Network::SessionOptionString), options);

    Dialog d(dir);
    QCOMPARE(d.get<QLineEdit>("sessionOptionsField")->text(), options);
    // Changing an unrelated value forces a real write of the file. Without it OK would write
    // nothing and the string could not be damaged in the first place.
    d.get<QSpinBox>("spinBox_10")->setValue(7000);
    d.ok();
    QTRY_VERIFY(!d.dialog);
    QCOMPARE(AppConfig::readInt(dir.path(), AppConfig::Network::SamPort), 7000);
    QCOMPARE(AppConfig::readText(dir.path(), AppConfig::Network::SessionOptionString), options);
}

namespace {

// Compares the middles of the two windows, frames included, and allows 8 pixels in x and y
// together for rounding and window frames. Both windows must already be exposed, as their geometry
// may not be final before. The positions are printed because the caller's failure message does not
// contain them.
bool centred(const QWidget* window, const QWidget* over)
{
    const QPoint off = window->frameGeometry().center() - over->frameGeometry().center();
    if (off.manhattanLength() <= 8)
        return true;
    qWarning() << window->frameGeometry() << "is not centred over" << over->frameGeometry();
    return false;
}

} // namespace

// Builds the dialog by hand, since the Dialog fixture passes no parent. If a check fails and
// returns early, the parent window deletes the dialog as its child.
void tst_SettingsGui::opensOverItsParent()
{
    QWidget window;
    // Without frames the middle of this window is at (469, 519) and that of the screen at (399,
    // 399). A dialog centred on the screen would be 70 + 120 = 190 pixels off, far beyond the 8
    // allowed.
    window.setGeometry(150, 250, 640, 540); // off the middle of the 800x800 offscreen screen
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    TestAppDir dir;
    auto* dialog = new form_settingsgui(dir.path(), &window);
    QPointer<form_settingsgui> guard(dialog);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // Having a parent must not turn the dialog into an embedded child; it stays a window of its
    // own.
    QVERIFY(dialog->isWindow());
    QVERIFY2(centred(dialog, &window), "the dialog opens over its parent");

    // Its own file dialog and warning box open over the dialog.
    dialog->findChild<QPushButton*>("cmd_openFile")->click();
    // Can be looked up right after the click because the file dialog does not block: with exec()
    // the click would not return until the dialog was closed.
    auto* files = dialog->findChild<QFileDialog*>();
    QVERIFY(files);
    QVERIFY(QTest::qWaitForWindowExposed(files));
    QCOMPARE(files->parentWidget(), dialog);
    QVERIFY2(centred(files, dialog), "the file dialog opens over the settings");
    files->reject();
    // Waits until the file dialog is really gone before going on to the next window.
    QTRY_VERIFY(!dialog->findChild<QFileDialog*>());

    // The blank makes the destination invalid, which is the way to get the warning box on pressing
    // OK.
    dialog->findChild<QLineEdit*>("lineEdit_2")->setText("My Name");
    dialog->findChild<QPushButton*>("ok_Button")->click();
    auto* box = dialog->findChild<QMessageBox*>();
    QVERIFY(box);
    QVERIFY(QTest::qWaitForWindowExposed(box));
    QVERIFY2(centred(box, dialog), "the warning opens over the settings");
    // Takes the open warning box with it, as the box is a child of the dialog.
    delete guard.data();
}

// The new destination is a valid one, so nothing but Cancel keeps it out of the file.
void tst_SettingsGui::cancelWritesNothing()

{
    TestAppDir dir;
    Dialog d(dir);
    d.get<QLineEdit>("lineEdit_2")->setText("other");
    d.get<QPushButton>("cancel_Button")->click();
    QTRY_VERIFY(!d.dialog);
    QVERIFY(!QFileInfo::exists(dir.file("application.ini")));
}

// One row describes the state of all six sound rows: what is stored, what is done in the file
// dialog, and the result. In the results a box is enabled exactly when its row has a path, while
// the tick is independent of that.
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
    // The box is disabled but keeps its tick, and OK must leave the stored flag true.
    QTest::newRow("flag without a path") << "" << true << "" << false << true << false;
    // A new path makes the box usable, but the sound stays off until the user ticks it.
    QTest::newRow("picking enables, does not tick") << "" << false << "pick" << true << false << true;
    QTest::newRow("picking keeps the tick") << "/s/x.wav" << true << "pick" << true << true << true;
    // Cancelling the file dialog is the way to remove a sound: the path is emptied and the box is
    // unticked and disabled.
    QTest::newRow("cancel clears and switches off") << "/s/x.wav" << true << "cancel" << false << false << false;
}

// Stores the same path and flag for all six events, performs the action on each row in turn and
// checks the widgets, then presses OK once and checks all six pairs in the file.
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
    // The file has to exist so that the file dialog can select it; its content does not matter
    // here.
    dir.writeFile("beep.wav", "RIFF");
    for (const char* event : events) {
        dir.setValue(QStringLiteral("Sound/SoundFilePath/%1").arg(QLatin1String(event)), storedPath);
        dir.setValue(QStringLiteral("Sound/Enable/%1").arg(QLatin1String(event)), storedFlag);
    }
    // Three cases: no path at all, the picked file, or the stored path. The same value is used for
    // the field and, after OK, for the file.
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
            // The file dialog starts in the working directory of the process, not in the test's
            // application directory.
            QCOMPARE(files->directory().absolutePath(), QDir::current().absolutePath());
            if (action == "pick") {
                files->selectFile(picked);
                static_cast<QDialog*>(files)->accept(); // QFileDialog hides accept()
            } else {
                files->reject();
            }
            // The next round looks for a file dialog by type alone and could otherwise get hold of
            // this one while it is waiting to be deleted.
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
        // An empty expected path is met by an empty value as well as by a removed key, since
        // saved() does not tell them apart.
        QCOMPARE(saved(dir, QStringLiteral("Sound/SoundFilePath/%1").arg(QLatin1String(event))), path);
        QCOMPARE(saved(dir, QStringLiteral("Sound/Enable/%1").arg(QLatin1String(event))),
                 checked ? QStringLiteral("true") : QStringLiteral("false"));
    }
}

// "Default" comes first in the list whether or not a file of that name exists. The rest comes from
// the qss folder.
void tst_SettingsGui::styleSheetList_data()
{
    QTest::addColumn<QStringList>("files"); // in qss/; a name ending "/" is a folder; empty: no qss folder
    QTest::addColumn<QStringList>("entries");

    QTest::newRow("no qss folder") << QStringList() << QStringList{"Default"};
    // Sorting with case would put "Dark" before "blue", as capitals come first in the character
    // order.
    QTest::newRow("by name, ignoring case, ending removed")
        << QStringList{"light.qss", "Dark.qss", "blue.qss"} << QStringList{"Default", "blue", "Dark", "light"};
    QTest::newRow("other endings listed whole") << QStringList{"notes.txt", "Dark.qss"}
                                                << QStringList{"Default", "Dark", "notes.txt"};
    // The ending is removed wherever it occurs, not once from the end: "a.qss.qss" becomes "a" and
    // not "a.qss".
    QTest::newRow("every .qss removed") << QStringList{"a.qss.qss"} << QStringList{"Default", "a"};
    QTest::newRow("folders and hidden files left out") << QStringList{"sub/", ".hidden.qss", "Dark.qss"}
                                                       << QStringList{"Default", "Dark"};
}

// Builds the folder from the row, opens the dialog and compares the complete list, so that a wrong
// order or an extra entry fails too.
void tst_SettingsGui::styleSheetList()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, entries);
    TestAppDir dir;
    if (!files.isEmpty())
        QDir(dir.path()).mkdir("qss");
    for (const QString& name : files) {
        // A trailing slash in the row asks for a folder, which the list has to leave out.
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

// Each row lists the files, the entry picked and the sheet expected. The file with exactly the
// listed name comes first; the lower-case name is used when that one does not exist.
void tst_SettingsGui::pickedStyleSheetIsFound_data()
{
    QTest::addColumn<QStringList>("files"); // "name=content" in qss/
    QTest::addColumn<QString>("picked");
    QTest::addColumn<QString>("sheet");

    QTest::newRow("listed name as it is") << QStringList{"Dark.qss=QWidget{color:red}"} << "Dark"
                                          << "QWidget{color:red}";
    QTest::newRow("lower-case file for the built-in Default")
        << QStringList{"default.qss=QLabel{}"} << "Default" << "QLabel{}";
    // This row and the next need a file system that tells upper from lower case. Elsewhere the
    // second file would overwrite the first.
    QTest::newRow("both exist: the listed one")
        << QStringList{"Dark.qss=QWidget{}", "dark.qss=QLabel{}"} << "Dark" << "QWidget{}";
    QTest::newRow("both exist: the lower one") << QStringList{"Dark.qss=QWidget{}", "dark.qss=QLabel{}"} << "dark"
                                               << "QLabel{}";
    QTest::newRow("Default without a file removes the sheet") << QStringList{"Dark.qss=QWidget{}"} << "Default" << "";
}

// Picks an entry and checks the sheet of the whole application, which changes at once and without
// OK.
void tst_SettingsGui::pickedStyleSheetIsFound()
{
    QFETCH(QStringList, files);
    QFETCH(QString, picked);
    QFETCH(QString, sheet);
    TestAppDir dir;
    QDir(dir.path()).mkdir("qss");
    // Splits at the first "=": the part before it is the file name, all the rest is the content,
    // so a sheet may contain further equals signs.
    for (const QString& f : files)
        dir.writeFile("qss/" + f.section('=', 0, 0), f.section('=', 1).toLatin1());
    qApp->setStyleSheet("QPushButton{}"); // replaced, even by nothing

    Dialog d(dir);
    auto* combo = d.get<QComboBox>("styleSheetCombo");
    const int index = combo->findText(picked);
    QVERIFY(index >= 0);
    combo->setCurrentIndex(index);
    // Setting the index from code does not emit textActivated, which Qt reserves for a choice made
    // by the user, so the test emits it itself.
    emit combo->textActivated(picked);
    QCOMPARE(qApp->styleSheet(), sheet);

    // Cancel keeps the sheet for the run but not in the file.
    d.get<QPushButton>("cancel_Button")->click();
    QCOMPARE(qApp->styleSheet(), sheet);
    QVERIFY(!QFileInfo::exists(dir.file("application.ini")));
}

// A picked style takes effect before OK, and OK then stores it. The test expects to start from
// Fusion, the style cleanup() sets.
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
    // QStyle::name() gives the name in lower case, while the file must get the spelling of the
    // list: a stored "windows" would not be found there the next time the dialog opens.
    QCOMPARE(QApplication::style()->name(), QStringLiteral("windows"));
    d.ok();
    QCOMPARE(saved(dir, "General/current_Style"), QStringLiteral("Windows"));
}

// Runs the same texts through the destination and the tunnel name. In the option string blanks
// separate the options and "=" separates name from value, so a tunnel name containing either would
// break it.
void tst_SettingsGui::refusedValues_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("field"); // named in the box; empty: accepted

    // The control is a plain char pointer, so the comparison below goes through std::string to
    // compare the text and not the address. It makes the empty value the one case where the two
    // fields differ.
    for (const auto& [control, field] : {std::pair{"lineEdit_2", "Destination"}, std::pair{"lineEdit", "Tunnel Name"}}) {
        QTest::addRow("%s: blank inside", control) << control << "My Name" << field;
        QTest::addRow("%s: equals sign", control) << control << "a=b" << field;
        // No tunnel name: none is sent, the router names the tunnels.
        QTest::addRow("%s: empty", control) << control << "" << (control == std::string("lineEdit") ? "" : field);
        QTest::addRow("%s: tab", control) << control << "a\tb" << field;
        QTest::addRow("%s: quote", control) << control << "a\"b" << field;
        QTest::addRow("%s: trailing blank", control) << control << "alice " << field;
        QTest::addRow("%s: non-ASCII", control) << control << QString::fromUtf8("J\xc3\xbcrgen") << field;
        QTest::addRow("%s: letters, digits, . _ -", control) << control << "Alice_1.home-pc" << "";
    }
}

// Follows an accepted value to the file. For a refused one it checks the warning, the page shown
// and the missing file, then corrects the value and saves, so a refusal must not leave the dialog
// stuck.
void tst_SettingsGui::refusedValues()
{
    QFETCH(QString, control);
    QFETCH(QString, value);
    QFETCH(QString, field);
    TestAppDir dir;
    Dialog d(dir);
    d.get<QLineEdit>(qPrintable(control))->setText(value);
    d.ok();
    // An accepted value closes the dialog without a box. For the empty tunnel name the comparison
    // holds if the key is missing as well as if it is empty.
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
    // The dialog opened on the Sound page, so it must have turned to the page with the refused
    // field by itself.
    QCOMPARE(d.get<QStackedWidget>("stackedWidget")->currentWidget()->objectName(), QStringLiteral("network_Page"));
    QVERIFY(!QFileInfo::exists(dir.file("application.ini")));

    // Mended, OK saves.
    box->button(QMessageBox::Ok)->click();
    // Waits for the old box to go, so that the second OK starts without one.
    QTRY_VERIFY(!d.box());
    d.get<QLineEdit>(qPrintable(control))->setText("fine");
    d.ok();
    QTRY_VERIFY(!d.dialog);
    QCOMPARE(saved(dir, control == "lineEdit" ? "Network/TunnelName" : "Network/Destination"), QStringLiteral("fine"));
}

// click() from code reaches the button even though the open box blocks user input to the dialog.
// Five presses must still leave a single box, not a stack of them.
void tst_SettingsGui::oneBoxForRepeatedRefusals()
{
    TestAppDir dir;
    Dialog d(dir);
    d.get<QLineEdit>("lineEdit_2")->setText("My Name");
    for (int i = 0; i < 5; ++i)
        d.ok();
    QCOMPARE(d.dialog->findChildren<QMessageBox*>().size(), 1);
}

// A failed write must be reported and must not close the dialog, or the user's changes would be
// lost without notice.
void tst_SettingsGui::unwritableFileKeepsTheDialogOpen()
{
    TestAppDir dir;
    // A folder of that name blocks the file even for a user whose rights would get past a
    // write-protected one.
    QVERIFY(QDir(dir.path()).mkdir("application.ini")); // a folder where the file must go
    Dialog d(dir);
    // A change is needed here: without one OK has nothing to write, and the failure would not show
    // up.
    d.get<QSpinBox>("spinBox_10")->setValue(7657);
    d.ok();
    QVERIFY(d.dialog);
    QMessageBox* box = d.box();
    QVERIFY(box);
    QVERIFY2(box->informativeText().contains("application.ini"), qPrintable(box->informativeText()));
}

// Supplies main() with a QApplication, which the widgets need, and runs the slots of the class.
// The moc file is included below because the class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_MAIN(tst_SettingsGui)
#include "tst_settingsgui.moc"
