/*
 * Exercises the "My address" dialog of the main window through its real widgets, from opening it
 * to copying the address and saving its QR code. A test builds its own MainWindowFixture, brings
 * the session up with goOnline() or by emitting the bridge's signals, and opens the dialog from
 * the tool bar or the tray menu. The helpers find widgets by object name and actions by visible
 * text, so renaming either breaks these tests. QR pictures are checked by reading them back with
 * the external program zbarimg, and those tests are skipped where it is not installed.
 */
#include "GuiFixture.h"

#include "gui/form_MyAddress.h"

#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest>

namespace {

// Matches the visible text exactly and gives null when no action has it.
QAction* toolBarAction(const form_MainWindow& window, const QString& text)
{
    for (QAction* action : window.findChild<QToolBar*>(QStringLiteral("toolBar"))->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// The dialogs are children of the window, and one that was closed stays a child until its deletion
// has run. The visibility test keeps such a dialog out of the count.
QList<form_MyAddress*> visibleDialogs(const form_MainWindow& window)
{
    QList<form_MyAddress*> found;
    for (form_MyAddress* dialog : window.findChildren<form_MyAddress*>())
        if (dialog->isVisible())
            found.append(dialog);
    return found;
}

// Gives the dialog only if exactly one is visible after the click. A missing action, no dialog and
// a duplicate dialog all come back as null, so one QVERIFY in the caller covers the three.
form_MyAddress* openFromToolBar(MainWindowFixture& f)
{
    QAction* action = toolBarAction(*f.window, QStringLiteral("My address"));
    if (!action)
        return nullptr;
    action->trigger();
    const auto dialogs = visibleDialogs(*f.window);
    return dialogs.size() == 1 ? dialogs.first() : nullptr;
}

QString shownText(form_MyAddress* dialog)
{
    return dialog->findChild<QPlainTextEdit*>(QStringLiteral("addressText"))->toPlainText();
}

QPushButton* button(form_MyAddress* dialog, const char* name)
{
    return dialog->findChild<QPushButton*>(QLatin1String(name));
}

// A label without a picture gives a null pixmap, which the tests read as "no code shown".
QPixmap shownCode(form_MyAddress* dialog)
{
    return dialog->findChild<QLabel*>(QStringLiteral("qrCode"))->pixmap();
}

// What a QR code reader finds in the picture, or a null string when zbarimg is missing.
QString decode(const QString& pngPath)
{
    const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (zbarimg.isEmpty())
        return QString();
    QProcess reader;
    reader.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), QStringLiteral("-Sbinary"), pngPath});
    // Allows the reader up to 60 seconds. A failure comes back as a readable text and not as a
    // null string, so the caller's QCOMPARE fails with the reader's own error output in the
    // message.
    if (!reader.waitForFinished(60000) || reader.exitCode() != 0)
        return QStringLiteral("<zbarimg read nothing: %1>").arg(QString::fromLocal8Bit(reader.readAllStandardError()));
    // -Sbinary: the bytes as they are in the code, with no newline added.
    return QString::fromUtf8(reader.readAllStandardOutput());
}

// A macro because QSKIP returns from the function it stands in: inside a helper it would leave
// just the helper, and the test would carry on. Use it directly in the body of a test.
#define REQUIRE_READER()                                                                                               \
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())                                           \
    QSKIP("zbarimg is missing (zbar-tools: scripts/install-deps.sh --test)")

// A destination with a key certificate (type 5, 4 bytes): 391 bytes, 524 characters.
QString longDestination()
{
    // Destinations are written in a Base64 variant with - and ~ in place of + and /, so these are
    // swapped before decoding and swapped back at the end. The 387 bytes lose their last 3 and
    // gain 7: 387 - 3 + 7 = 391, which encodes to 524 characters. The length 7 is passed
    // explicitly because the literal contains zero bytes, at which a plain C string would end.
    QByteArray raw = QByteArray::fromBase64(testDestination(5).replace('-', '+').replace('~', '/').toLatin1());
    raw.chop(3);
    raw.append("\x05\x00\x04\x00\x07\x00\x04", 7);
    return QString::fromLatin1(raw.toBase64().replace('+', '-').replace('/', '~'));
}

} // namespace

// The fixture is a local of each test, so the main window is already gone when cleanup() closes
// what is left.
class tst_MyAddress : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { closeEverything(); }
    void showsAndCopiesTheOwnDestination_data();
    void showsAndCopiesTheOwnDestination();
    void saysSoUntilTheSessionIsUpAndThenFillsIn();
    void qrCodeOnScreenReadsAsTheAddress_data();
    void qrCodeOnScreenReadsAsTheAddress();
    void savedQrCodeReadsAsTheAddress();
    void aFailedSaveSaysWhyAndLeavesNoFile();
    void textTooLongForACodeShowsNoCode();
    void oneDialogOverTheMainWindowClosedWithIt();
    void trayMenuOpensIt();
};

// Two lengths, 516 and 524 characters, show that neither the text nor the code depends on one
// fixed size. The on-screen QR test uses the same rows.
void tst_MyAddress::showsAndCopiesTheOwnDestination_data()
{
    QTest::addColumn<QString>("own");
    QTest::newRow("516 characters") << testDestination(77);
    QTest::newRow("with a key certificate") << longDestination();
}

void tst_MyAddress::showsAndCopiesTheOwnDestination()
{
    QFETCH(QString, own);
    MainWindowFixture f;
    f.goOnline(own);
    // Puts a known other text on the clipboard, so that finding the address there later proves the
    // button copied it.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));

    form_MyAddress* dialog = openFromToolBar(f);
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("My address"));
    QCOMPARE(shownText(dialog), own);
    auto* text = dialog->findChild<QPlainTextEdit*>(QStringLiteral("addressText"));
    QVERIFY(text->isReadOnly());
    QVERIFY(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    QVERIFY(!dialog->findChild<QLabel*>(QStringLiteral("notice"))->isVisible());

    QPushButton* copy = button(dialog, "copyButton");
    QVERIFY(copy->isEnabled());
    QTest::mouseClick(copy, Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), own);
    QCOMPARE(copy->text(), QStringLiteral("Copied"));
    // The button's "Copied" is temporary. The wait runs the event loop for up to 20 seconds, and
    // ends as soon as the label is back.
    QTRY_COMPARE_WITH_TIMEOUT(copy->text(), QStringLiteral("Copy"), 20000);
}

void tst_MyAddress::saysSoUntilTheSessionIsUpAndThenFillsIn()
{
    // goOnline() is not called, so the dialog opens before the own destination is known.
    MainWindowFixture f;
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    form_MyAddress* dialog = openFromToolBar(f);
    QVERIFY(dialog);
    auto* notice = dialog->findChild<QLabel*>(QStringLiteral("notice"));
    QVERIFY(notice->isVisible());
    QVERIFY2(notice->text().contains(QLatin1String("not connected")), qPrintable(notice->text()));
    QCOMPARE(shownText(dialog), QString());
    QVERIFY(shownCode(dialog).isNull());
    QVERIFY(!button(dialog, "copyButton")->isEnabled());
    QVERIFY(!button(dialog, "saveButton")->isEnabled());
    // Called directly because a disabled button ignores clicks. Without an address it must leave
    // the clipboard as it was.
    dialog->copyAddress();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));

    // The session comes up with the dialog open: the destination is learnt last.
    emit f.bridge->SessionStatusRecived(SAM_Message_Types::OK, QStringLiteral("test"), QString());
    // A session that is up does not yet tell the address: the dialog stays empty until the naming
    // reply for "ME" brings the destination.
    QCOMPARE(shownText(dialog), QString());
    emit f.bridge->NamingReplyRecived(SAM_Message_Types::OK, QStringLiteral("ME"), testDestination(3));
    QCOMPARE(shownText(dialog), testDestination(3));
    QVERIFY(!notice->isVisible());
    QVERIFY(!shownCode(dialog).isNull());
    QVERIFY(button(dialog, "copyButton")->isEnabled());
    QVERIFY(button(dialog, "saveButton")->isEnabled());
}

void tst_MyAddress::qrCodeOnScreenReadsAsTheAddress_data()
{
    showsAndCopiesTheOwnDestination_data();
}

void tst_MyAddress::qrCodeOnScreenReadsAsTheAddress()
{
    QFETCH(QString, own);
    REQUIRE_READER();
    MainWindowFixture f;
    f.goOnline(own);
    form_MyAddress* dialog = openFromToolBar(f);
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));

    // The code as the user sees it: the label drawn on screen, not the image it was given.
    auto* label = dialog->findChild<QLabel*>(QStringLiteral("qrCode"));
    // A label smaller than its pixmap would crop the code, and the picture grabbed below would be
    // unreadable.
    QVERIFY(label->width() >= shownCode(dialog).width() && label->height() >= shownCode(dialog).height());
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("screen.png"));
    QVERIFY(label->grab().save(png));
    QCOMPARE(decode(png), own);
}

void tst_MyAddress::savedQrCodeReadsAsTheAddress()
{
    REQUIRE_READER();
    MainWindowFixture f;
    f.goOnline(testDestination(8));
    form_MyAddress* dialog = openFromToolBar(f);
    QVERIFY(dialog);

    QTest::mouseClick(button(dialog, "saveButton"), Qt::LeftButton);
    // The file dialog is looked up as a child of the address dialog. The click has already
    // returned with the chooser open, so the test can go on to operate it.
    auto* chooser = dialog->findChild<QFileDialog*>();
    QVERIFY(chooser);
    QVERIFY(chooser->isVisible());
    QCOMPARE(chooser->acceptMode(), QFileDialog::AcceptSave);
    // Nothing is written before the user has chosen.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("me.png"));
    QVERIFY(!QFile::exists(path));
    chooser->selectFile(path);
    QMetaObject::invokeMethod(chooser, "accept");

    QVERIFY(QFile::exists(path));
    // Compares the width with a code drawn at SavedModulePixels, so saving the picture at another
    // scale would fail. An unreadable file would load as a null image of width 0.
    QCOMPARE(QImage(path).width(), form_MyAddress::qrCode(testDestination(8), form_MyAddress::SavedModulePixels).width());
    QCOMPARE(decode(path), testDestination(8));
    QVERIFY(dialog->findChild<QLabel*>(QStringLiteral("notice"))->text().contains(QLatin1String("saved")));
}

void tst_MyAddress::aFailedSaveSaysWhyAndLeavesNoFile()
{
    MainWindowFixture f;
    TestAppDir dir;
    // A plain file stands where the path needs a folder, so creating me.png below it fails
    // whatever permissions the user running the test has.
    const QString blocked = dir.file("not-a-folder");
    dir.writeFile("not-a-folder", "a file where the folder should be");
    const QString path = blocked + QStringLiteral("/me.png");

    form_MyAddress* early = openFromToolBar(f);
    QVERIFY(early);
    QString error;
    // Still offline: saving without an address must fail, fill in the error and create no file,
    // although this target folder is usable.
    QVERIFY(!early->saveQrCodeTo(dir.file("early.png"), &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!QFile::exists(dir.file("early.png")));

    // The dialog opened earlier stays in use, and its save button becomes usable once the address
    // arrives. The failure after this is about the path alone.
    f.goOnline();
    QTest::mouseClick(button(early, "saveButton"), Qt::LeftButton);
    auto* chooser = early->findChild<QFileDialog*>();
    QVERIFY(chooser);
    chooser->selectFile(path);
    QMetaObject::invokeMethod(chooser, "accept");
    auto* notice = early->findChild<QLabel*>(QStringLiteral("notice"));
    QVERIFY(notice->isVisible());
    QVERIFY2(notice->text().contains(QLatin1String("could not be saved")), qPrintable(notice->text()));
    QVERIFY(!QFile::exists(path));
    // The failed save must not have replaced or emptied the file that blocked it.
    QCOMPARE(dir.readFile("not-a-folder"), QByteArray("a file where the folder should be"));
}

void tst_MyAddress::textTooLongForACodeShowsNoCode()
{
    // A bridge that answers the naming lookup with garbage: the text is still shown whole.
    const QString huge(4000, QLatin1Char('A'));
    // 4000 characters are more than the 2953 bytes the largest QR code holds in byte mode.
    // qrCode() has to answer with a null picture, and the dialog then shows the text without a
    // code.
    QVERIFY(form_MyAddress::qrCode(huge, 3).isNull());
    MainWindowFixture f;
    f.goOnline(huge);
    form_MyAddress* dialog = openFromToolBar(f);
    QVERIFY(dialog);
    QCOMPARE(shownText(dialog), huge);
    QVERIFY(shownCode(dialog).isNull());
}

void tst_MyAddress::oneDialogOverTheMainWindowClosedWithIt()
{
    MainWindowFixture f;
    f.goOnline();
    // A fixed place and size give the position check below something definite to compare with.
    f.window->move(120, 80);
    f.window->resize(700, 500);
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));

    form_MyAddress* dialog = openFromToolBar(f);
    QVERIFY(dialog);
    QVERIFY(dialog->isWindow());
    QCOMPARE(dialog->parentWidget(), f.window.get());
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // Only the centre of the dialog has to lie within the window's frame, so the dialog's own size
    // and decoration do not matter.
    QVERIFY2(f.window->frameGeometry().contains(dialog->frameGeometry().center()), "not over the main window");
    // A second click raises the same dialog.
    toolBarAction(*f.window, QStringLiteral("My address"))->trigger();
    QCOMPARE(visibleDialogs(*f.window).size(), 1);

    QPointer<form_MyAddress> watched(dialog);
    emit f.window->closeAllWindows();
    // The dialog must be off screen as soon as the signal has been handled, while its deletion may
    // wait for the event loop, hence the QTRY on the next line.
    QVERIFY(visibleDialogs(*f.window).isEmpty());
    QTRY_VERIFY(watched.isNull());
    // Closed and gone, it opens anew.
    QVERIFY(openFromToolBar(f));
}

void tst_MyAddress::trayMenuOpensIt()
{
    MainWindowFixture f;
    f.goOnline(testDestination(4));
    // The entry is triggered through the tray icon's menu, so the test needs no click on a real
    // system tray.
    QMenu* menu = f.window->findChild<QSystemTrayIcon*>()->contextMenu();
    QAction* entry = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QLatin1String("My address"))
            entry = action;
    QVERIFY(entry);
    entry->trigger();
    QCOMPARE(visibleDialogs(*f.window).size(), 1);
    QCOMPARE(shownText(visibleDialogs(*f.window).first()), testDestination(4));
}

// The save dialog keeps a history in the user's configuration: never in the real home.
int main(int argc, char* argv[])
{
    // The environment is set before the QApplication exists, so nothing in it can pick up the real
    // paths first; QTEST_MAIN would leave no room for that. The XDG variables are set as well
    // because inherited values would take precedence over HOME. home is declared first and so
    // destroyed last, after the application and the test.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral(".local/share"))));
    QApplication app(argc, argv);
    tst_MyAddress test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_myaddress.moc"
