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

const QString own = testDestination(999);

form_newUserWindow* openAddDialog(MainWindowFixture& f)
{
    f.window->openAdduserWindow();
    const auto dialogs = openWindows<form_newUserWindow>();
    return dialogs.isEmpty() ? nullptr : dialogs.constFirst();
}

void fillIn(form_newUserWindow* dialog, const QString& nickname, const QString& destination)
{
    dialog->findChild<QLineEdit*>("lineEdit")->setText(nickname);
    dialog->findChild<QTextEdit*>("textEdit")->setPlainText(destination);
}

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

class tst_ContactDialogs : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { closeEverything(); }

    void addDialogIsBuiltFromItsForm();
    void addChecks_data();
    void addChecks();
    void refusedEntryComesBackAfterTheWarning();
    void duplicateIsReportedWithoutParent();
    void cancelCallsNothing();
    void closeAllWindowsTakesTheWarningAlong();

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
    QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
    QCOMPARE(dialog->findChild<QLabel*>("label")->text(), QString("Nickname:"));
    QCOMPARE(dialog->findChild<QLabel*>("label_2")->text(), QString("Destination I2P:"));
    QCOMPARE(dialog->findChild<QDialogButtonBox*>("buttonBox")->standardButtons(),
             QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
}

void tst_ContactDialogs::addChecks_data()
{
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("warning"); // empty: added
    QTest::addColumn<QString>("storedName");

    const QString good = testDestination(1);
    const QString notAAAA = good.chopped(4) + "AAAB";
    QTest::newRow("no nickname, bad destination") << "" << "short" << "You must add a nick for the User\nadding abborted"
                                                  << "";
    QTest::newRow("515 characters") << "bob" << good.mid(1) << "The Destination is to short (must be 516)\nadding abborted"
                                    << "";
    QTest::newRow("517 characters") << "bob" << good + "A"
                                    << "The Destination is to short (must be 516)\nadding abborted" << "";
    QTest::newRow("not ending AAAA") << "bob" << notAAAA << "The Destination must end with AAAA\nadding abborted"
                                     << "";
    QTest::newRow("own destination") << "new name" << own << "This Destination is yours, adding aborted !" << "";
    QTest::newRow("not Base64") << "bob" << good.left(100) + "!" + good.mid(101)
                                << "The Destination may only hold the letters A-Z and a-z, the digits 0-9, - and "
                                   "~\nadding abborted"
                                << "";
    QTest::newRow("good") << "bob" << good << "" << "bob";
    QTest::newRow("nickname keeps its blanks") << "  bob " << good << "" << "  bob ";
    QTest::newRow("pasted with a line break") << "bob" << "  " + good + "\n" << "" << "bob";
}

void tst_ContactDialogs::addChecks()
{
    QFETCH(QString, nickname);
    QFETCH(QString, destination);
    QFETCH(QString, warning);
    QFETCH(QString, storedName);
    MainWindowFixture f;
    f.goOnline(own);
    form_newUserWindow* dialog = openAddDialog(f);
    fillIn(dialog, nickname, destination);
    pressOk(dialog);

    QVERIFY(!dialog->isVisible()); // off the screen before the checks report
    if (warning.isEmpty()) {
        QVERIFY(!warningShown());
        QCOMPARE(f.core()->getUserList().size(), 1);
        QCOMPARE(f.core()->getUserList().first()->getName(), storedName);
        QCOMPARE(f.core()->getUserList().first()->getI2PDestination(), testDestination(1));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(openWindows<form_newUserWindow>().size(), 0);
        return;
    }
    QMessageBox* box = warningShown();
    QVERIFY(box);
    QCOMPARE(box->text(), QString("Adding User"));
    QCOMPARE(box->informativeText(), warning);
    QCOMPARE(box->icon(), QMessageBox::Warning);
    QCOMPARE(box->standardButtons(), QMessageBox::Ok);
    QVERIFY(!box->isModal());
    QCOMPARE(f.core()->getUserList().size(), 0);
}

void tst_ContactDialogs::refusedEntryComesBackAfterTheWarning()
{
    MainWindowFixture f;
    QPointer<form_newUserWindow> dialog = openAddDialog(f);
    const QString typed = testDestination(1).mid(3);
    fillIn(dialog, "bob", typed);
    pressOk(dialog);
    QMessageBox* box = warningShown();
    QVERIFY(box);

    // The warning stays while the dialog is off the screen...
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(box->isVisible());
    QVERIFY(dialog);
    QVERIFY(!dialog->isVisible());

    // ...and once dismissed, the dialog is back with what was typed.
    box->button(QMessageBox::Ok)->click();
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->findChild<QTextEdit*>("textEdit")->toPlainText(), typed);
    QCOMPARE(dialog->findChild<QLineEdit*>("lineEdit")->text(), QString("bob"));

    fillIn(dialog, "bob", testDestination(1));
    pressOk(dialog);
    QCOMPARE(f.core()->getUserList().size(), 1);
}

void tst_ContactDialogs::duplicateIsReportedWithoutParent()
{
    MainWindowFixture f;
    f.addContact(1, "bob");
    form_newUserWindow* dialog = openAddDialog(f);
    fillIn(dialog, "other", testDestination(1));
    pressOk(dialog);

    QMessageBox* box = warningShown();
    QVERIFY(box);
    QCOMPARE(box->text(), QString());
    QCOMPARE(box->informativeText(), QString("There allready exits one user with the same I2P,- or TorDestination"));
    QCOMPARE(box->parentWidget(), nullptr);
    QCOMPARE(f.core()->getUserList().size(), 1);
    QCOMPARE(f.core()->getUserList().first()->getName(), QString("bob"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(openWindows<form_newUserWindow>().size(), 0); // closed, as the entry is no mistake
}

void tst_ContactDialogs::cancelCallsNothing()
{
    MainWindowFixture f;
    QSignalSpy changes(f.core(), &cCore::eventUserChanged);
    form_newUserWindow* dialog = openAddDialog(f);
    fillIn(dialog, "bob", testDestination(1));
    dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel)->click();

    QCOMPARE(changes.size(), 0);
    QCOMPARE(f.core()->getUserList().size(), 0);
    QVERIFY(!warningShown());
    QVERIFY(f.dir.readFile("users.config").isEmpty());
}

void tst_ContactDialogs::closeAllWindowsTakesTheWarningAlong()
{
    MainWindowFixture f;
    form_newUserWindow* dialog = openAddDialog(f);
    fillIn(dialog, "", "");
    pressOk(dialog);
    QVERIFY(warningShown());
    emit f.window->closeAllWindows();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(openWindows<form_newUserWindow>().size(), 0);
    QVERIFY(!warningShown());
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
    QSignalSpy changes(f.core(), &cCore::eventUserChanged);
    dialog->findChild<QPushButton*>("CancelButton")->click();
    QCOMPARE(bob->getName(), QString("bob"));
    QCOMPARE(changes.size(), 0);
    QVERIFY(!dialog->isVisible());
}

QTEST_MAIN(tst_ContactDialogs)
#include "tst_contactdialogs.moc"
