/*
 * Drives the add-contact and rename dialogs of a main window built by MainWindowFixture, and
 * checks both what the user sees and what the core holds afterwards. Each test opens a dialog
 * through the window's own methods, finds its widgets by object name and clicks a real button, so
 * the path from form to contact list runs as in use. An accepted new contact closes its dialog,
 * which then deletes itself; a refused one stays open and gives the reason beside the fields.
 * Tests that expect such a deletion hold the dialog in a QPointer and flush deferred deletes
 * before they look.
 */
#include "GuiFixture.h"

#include "gui/form_RenameWindow.h"
#include "gui/form_newUserWindow.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <QtTest>

namespace {

// Handed to goOnline() as the user's own address. Its number differs from the 1 used for the
// contacts, so only a row that types this very address can meet the own-destination refusal.
const QString own = testDestination(999);

// Returns the first open add dialog, or null if the window opened none. Tests rely on cleanup()
// having closed the dialogs of earlier rows, as otherwise the first one could be a leftover.
form_newUserWindow* openAddDialog(MainWindowFixture& f)
{
    f.window->openAdduserWindow();
    const auto dialogs = openWindows<form_newUserWindow>();
    return dialogs.isEmpty() ? nullptr : dialogs.constFirst();
}

// Types into the form as it was built, by object name. Neither the dialog nor the two fields are
// checked for null, so a renamed widget ends in a crash here and not in a failed comparison.
void fillIn(form_newUserWindow* dialog, const QString& nickname, const QString& destination)
{
    dialog->findChild<QLineEdit*>("lineEdit")->setText(nickname);
    dialog->findChild<QTextEdit*>("textEdit")->setPlainText(destination);
}

// click() runs the connected slots before it returns, so a refusal can be checked at once. An
// accepted dialog is only scheduled for deletion at that point.
void pressOk(QDialog* dialog)
{
    dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
}

QMessageBox* warningShown()
{
    const auto boxes = openWindows<QMessageBox>();
    return boxes.isEmpty() ? nullptr : boxes.constFirst();
}

} // namespace

// Qt Test runs the private slots in the order declared here. A slot ending in _data supplies the
// rows for the slot of the same name, and cleanup() runs after each row, so no window is carried
// over into the next one.
class tst_ContactDialogs : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { closeEverything(); }

    void addDialogIsBuiltFromItsForm();
    void addChecks_data();
    void addChecks();
    void refusedEntryCanBeCorrectedInPlace();
    void repeatedRefusalsOpenNoBoxes();
    void addingAListedDestination_data();
    void addingAListedDestination();
    void cancelCallsNothing();
    void closeAllWindowsClosesARefusedDialog();

    void renameDialog();
    void renameCancelCallsNothing();
};

void tst_ContactDialogs::addDialogIsBuiltFromItsForm()
{
    MainWindowFixture f;
    form_newUserWindow* dialog = openAddDialog(f);
    QVERIFY(dialog);
    QCOMPARE(dialog->objectName(), QString("form_newUserWindow"));
    QCOMPARE(dialog->windowTitle(), QString("new User"));
    QCOMPARE(dialog->parentWidget(), nullptr);
    // The tests with a QPointer depend on this attribute: closing the dialog is what makes their
    // pointer turn null.
    QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
    QCOMPARE(dialog->findChild<QLabel*>("label")->text(), QString("Nickname:"));
    QCOMPARE(dialog->findChild<QLabel*>("label_2")->text(), QString("Destination I2P:"));
    QCOMPARE(dialog->findChild<QDialogButtonBox*>("buttonBox")->standardButtons(),
             QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
}

// Each refused row breaks one rule and keeps the others, so its text can be traced to one check.
// The first row breaks two, an empty nickname and a five-letter address, and expects the nickname
// text, which pins that the nickname is checked first.
void tst_ContactDialogs::addChecks_data()
{
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("warning"); // empty: added
    QTest::addColumn<QString>("storedName");

    const QString good = testDestination(1);
    // Swaps the last four letters for four others, so the length stays 516 and only the ending is
    // wrong.
    const QString notAAAA = good.chopped(4) + "AAAB";
    QTest::newRow("no nickname, bad destination") << "" << "short" << "You must add a nick for the User\nadding abborted"
                                                  << "";
    QTest::newRow("515 characters") << "bob" << good.mid(1) << "The Destination is to short (must be 516)\nadding abborted"
                                    << "";
    // One letter too many still ends in AAAA, so only the length can refuse it. The text is the
    // same as for 515 characters.
    QTest::newRow("517 characters") << "bob" << good + "A"
                                    << "The Destination is to short (must be 516)\nadding abborted" << "";
    QTest::newRow("not ending AAAA") << "bob" << notAAAA << "The Destination must end with AAAA\nadding abborted"
                                     << "";
    QTest::newRow("own destination") << "new name" << own << "This Destination is yours, adding aborted !" << "";
    // Replaces the one letter at index 100: 100 letters, the "!" and the rest from index 101 add
    // up to 516 again, and the AAAA at the end is untouched.
    QTest::newRow("not Base64") << "bob" << good.left(100) + "!" + good.mid(101)
                                << "The Destination may only hold the letters A-Z and a-z, the digits 0-9, - and "
                                   "~\nadding abborted"
                                << "";
    QTest::newRow("good") << "bob" << good << "" << "bob";
    QTest::newRow("nickname keeps its blanks") << "  bob " << good << "" << "  bob ";
    // Two blanks in front and a line break behind make 519 characters. The row passes only if they
    // are stripped before the length is checked, while the row above shows that a nickname keeps
    // its blanks.
    QTest::newRow("pasted with a line break") << "bob" << "  " + good + "\n" << "" << "bob";
}

void tst_ContactDialogs::addChecks()
{
    QFETCH(QString, nickname);
    QFETCH(QString, destination);
    QFETCH(QString, warning);
    QFETCH(QString, storedName);
    MainWindowFixture f;
    // The core has to know its own address before the dialog is used, or the own-destination row
    // would have nothing to be compared with.
    f.goOnline(own);
    QPointer<form_newUserWindow> dialog = openAddDialog(f);
    fillIn(dialog, nickname, destination);
    pressOk(dialog);
    // A widget closed with WA_DeleteOnClose goes through deleteLater(). Without this flush the
    // dialog would still exist below and an accepted entry would look refused.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QVERIFY(!warningShown()); // whatever happened, no box
    if (warning.isEmpty()) {
        QVERIFY(!dialog);
        QCOMPARE(f.core()->getUserList().size(), 1);
        QCOMPARE(f.core()->getUserList().first()->getName(), storedName);
        // Compared with the plain address, so the pasted row also proves that the stripped text is
        // what gets stored.
        QCOMPARE(f.core()->getUserList().first()->getI2PDestination(), testDestination(1));
        return;
    }
    // Refused: the dialog stays with what was typed, and says why beside the fields.
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->refusal(), warning);
    auto* reason = dialog->findChild<QLabel*>("reasonLabel");
    QVERIFY(reason->isVisible());
    QCOMPARE(reason->text(), warning);
    QCOMPARE(dialog->findChild<QLineEdit*>("lineEdit")->text(), nickname);
    QCOMPARE(dialog->findChild<QTextEdit*>("textEdit")->toPlainText(), destination);
    QCOMPARE(f.core()->getUserList().size(), 0);
}

void tst_ContactDialogs::refusedEntryCanBeCorrectedInPlace()
{
    MainWindowFixture f;
    f.window->show();
    QPointer<form_newUserWindow> dialog = openAddDialog(f);
    // Keyboard focus is reported only for an active window, so the main window is shown and the
    // dialog must be on screen before focusWidget() means anything.
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // Cuts three letters off the front, leaving 513, so the destination is at fault and the
    // nickname is not.
    const QString typed = testDestination(1).mid(3);
    fillIn(dialog, "bob", typed);
    pressOk(dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(!dialog->refusal().isEmpty());
    QCOMPARE(QApplication::focusWidget(), dialog->findChild<QTextEdit*>("textEdit")); // the field at fault

    // Typing takes the reason away; a second OK with the fixed address adds and closes.
    dialog->findChild<QTextEdit*>("textEdit")->setPlainText(testDestination(1));
    // Checked before the second OK: the change of text alone has to clear the refusal, not the
    // next attempt.
    QCOMPARE(dialog->refusal(), QString());
    QVERIFY(!dialog->findChild<QLabel*>("reasonLabel")->isVisible());
    pressOk(dialog);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!dialog);
    QCOMPARE(f.core()->getUserList().size(), 1);
    QCOMPARE(f.core()->getUserList().first()->getName(), QString("bob"));
}

void tst_ContactDialogs::repeatedRefusalsOpenNoBoxes()
{
    MainWindowFixture f;
    form_newUserWindow* dialog = openAddDialog(f);
    fillIn(dialog, "", "");
    for (int i = 0; i < 20; ++i)
        pressOk(dialog);
    QCOMPARE(openWindows<QMessageBox>().size(), 0);
    // Boxes can come as QMessageBox windows or through the fake user interface, so both places are
    // checked after the 20 refusals.
    QVERIFY(f.ui.boxes.isEmpty());
    QVERIFY(dialog->isVisible());
}

void tst_ContactDialogs::addingAListedDestination_data()
{
    QTest::addColumn<QString>("listedAs"); // how the destination is listed before
    QTest::addColumn<bool>("named");       // true: the entry takes the typed name
    QTest::newRow("a contact of the user's") << "bob" << false;
    QTest::newRow("a stranger who wrote first") << "Unknown" << true;
}

void tst_ContactDialogs::addingAListedDestination()
{
    QFETCH(QString, listedAs);
    QFETCH(bool, named);
    MainWindowFixture f;
    f.goOnline(own);
    cUser* listed = nullptr;
    if (listedAs == "Unknown") {
        // A stranger opens a chat and writes: the core lists it as "Unknown", with its chat.
        emit f.bridge->StreamConnectedRecived(testDestination(1), -5);
        // The text is 15 bytes long, 10 letters, a tab, 3 characters and a line break, which
        // matches the size passed with it.
        emit f.bridge->StreamDataRecived(-5, QStringLiteral("15"), QByteArray("CHATSYSTEM\t0.2\n"));
        emit f.bridge->StreamDataRecived(-5, QString(), MainWindowFixture::packet("0003hello"));
        f.settle();
        listed = f.core()->getUserByI2PDestination(testDestination(1));
        QVERIFY(listed);
        QCOMPARE(listed->getName(), QString("Unknown"));
    } else {
        listed = f.addContact(1, listedAs);
    }
    QPointer<form_newUserWindow> dialog = openAddDialog(f);
    fillIn(dialog, "Robert", testDestination(1));
    pressOk(dialog);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QVERIFY(!warningShown());
    QCOMPARE(f.core()->getUserList().size(), 1);
    // Compares pointers, not names: the entry listed before must be the one still there, either
    // renamed in place or left alone, and not a new one put in its stead.
    QCOMPARE(f.core()->getUserByI2PDestination(testDestination(1)), listed); // the same entry
    if (named) {
        QVERIFY(!dialog);
        QCOMPARE(listed->getName(), QString("Robert"));
        QVERIFY(listed->getChatHistory().join(QString()).contains("hello")); // its chat stays
        QVERIFY(f.dir.readFile("users.config").contains("Nick:\tRobert\n"));
        return;
    }
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->refusal(), QString("There allready exits one user with the same I2P,- or TorDestination\n"
                                        "It is the contact named \u201Cbob\u201D."));
    QCOMPARE(dialog->findChild<QLineEdit*>("lineEdit")->text(), QString("Robert"));
    QCOMPARE(listed->getName(), QString("bob"));
}

void tst_ContactDialogs::cancelCallsNothing()
{
    MainWindowFixture f;
    // Set up before the dialog opens, so a change reported while opening or typing would be
    // counted as well as one caused by Cancel.
    QSignalSpy changes(f.core(), &cCore::eventUserChanged);
    form_newUserWindow* dialog = openAddDialog(f);
    fillIn(dialog, "bob", testDestination(1));
    dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel)->click();

    QCOMPARE(changes.size(), 0);
    QCOMPARE(f.core()->getUserList().size(), 0);
    QVERIFY(!warningShown());
    QVERIFY(f.dir.readFile("users.config").isEmpty());
}

void tst_ContactDialogs::closeAllWindowsClosesARefusedDialog()
{
    MainWindowFixture f;
    QPointer<form_newUserWindow> dialog = openAddDialog(f);
    fillIn(dialog, "", "");
    pressOk(dialog);
    QVERIFY(dialog->isVisible());
    emit f.window->closeAllWindows();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!dialog);
}

void tst_ContactDialogs::renameDialog()
{
    MainWindowFixture f;
    cUser* bob = f.addContact(1, "bob");
    f.list()->setCurrentRow(0);
    f.window->userRenameCLicked();
    const auto dialogs = openWindows<form_RenameWindow>();
    QCOMPARE(dialogs.size(), 1);
    form_RenameWindow* dialog = dialogs.constFirst();
    QCOMPARE(dialog->objectName(), QString("form_renameWindow"));
    QCOMPARE(dialog->windowTitle(), QString("Dialog"));
    QCOMPARE(dialog->size(), QSize(324, 152));
    auto* old = dialog->findChild<QLineEdit*>("lineEdit");
    QCOMPARE(old->text(), QString("bob"));
    QVERIFY(!old->isEnabled());

    // Passed as typed, even empty.
    dialog->findChild<QPushButton*>("okButton")->click();
    QCOMPARE(bob->getName(), QString());
    QVERIFY(!dialog->isVisible());
    // The contact is renamed at once, but the list is redrawn later from the event loop, so the
    // row is read only after settling.
    f.settle();
    QCOMPARE(f.list()->item(0)->text(), QString());
}

void tst_ContactDialogs::renameCancelCallsNothing()
{
    MainWindowFixture f;
    cUser* bob = f.addContact(1, "bob");
    f.list()->setCurrentRow(0);
    f.window->userRenameCLicked();
    form_RenameWindow* dialog = openWindows<form_RenameWindow>().constFirst();
    dialog->findChild<QLineEdit*>("lineEdit_2")->setText("robert");
    // Created after addContact(), whose own change signal would otherwise be counted against the
    // cancelled rename.
    QSignalSpy changes(f.core(), &cCore::eventUserChanged);
    dialog->findChild<QPushButton*>("CancelButton")->click();
    QCOMPARE(bob->getName(), QString("bob"));
    QCOMPARE(changes.size(), 0);
    QVERIFY(!dialog->isVisible());
}

// The test class is declared in a .cpp file, so the moc output has to be included below it;
// without that include the meta-object code would be missing at link time.
QTEST_MAIN(tst_ContactDialogs)
#include "tst_contactdialogs.moc"
