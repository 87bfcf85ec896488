// The windows of the stored history as a user meets them: the unlock dialog over a real stored
// history (a wrong passphrase is said and changes nothing, "Start without history" always goes),
// and the Privacy page of the settings (off by default, a new passphrase twice, a question before
// anything stored is deleted).

#include "HistoryFixture.h"

#include "gui/HistorySettingsPage.h"
#include "gui/HistoryUnlockDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using Attempt = HistoryUnlockDialog::Attempt;

namespace {

// Finds a widget at any depth by type and object name, so the names set in the dialog and the page
// are part of what these tests rely on. A missing one ends the run at once with its name, instead
// of handing a null pointer to the caller.
template <typename T>
T* child(QWidget* parent, const char* name)
{
    T* found = parent->findChild<T*>(QLatin1String(name));
    if (!found)
        qFatal("no %s", name);
    return found;
}

// A stored history made with the passphrase "right", holding one message.
struct StoredHistory
{
    // Declared before the store, so it is destroyed after it: the store has closed its file when
    // the directory is removed.
    QTemporaryDir dir;
    cHistoryStore store{testCost()};
    // Counts the calls of the unlocker, by which the tests tell a passphrase that was tried from
    // one merely typed.
    int attempts = 0;

    StoredHistory()
    {
        // A separate store makes the file and is gone when the constructor ends, so the member
        // store starts closed and the file is at rest.
        cHistoryStore maker(testCost());
        if (maker.open(dir.path(), "right") != cHistoryStore::OpenResult::Created ||
            maker.appendMessage("alice", cHistoryStore::Direction::Incoming, QDateTime(), "kept", 0, {}) == 0)
            qFatal("cannot make a history");
    }

    // Stands in for the application behind the dialog: it opens the real store and translates the
    // result into an Attempt. The returned function holds this object's address, so the object has
    // to outlive the dialog.
    HistoryUnlockDialog::Unlocker unlocker()
    {
        return [this](const QString& passphrase, QString* reason) {
            ++attempts;
            switch (store.open(dir.path(), passphrase)) {
            case cHistoryStore::OpenResult::Opened:
            // Created counts as unlocked as well, since the store is open and usable after it.
            case cHistoryStore::OpenResult::Created:
                return Attempt::Unlocked;
            case cHistoryStore::OpenResult::WrongPassphrase:
                *reason = store.errorString();
                return Attempt::WrongPassphrase;
            case cHistoryStore::OpenResult::Failed:
                // Leaves the switch for the common ending, which passes on the store's error text
                // and reports Failed.
                break;
            }
            *reason = store.errorString();
            return Attempt::Failed;
        };
    }
};

// Sends key events, as a user would cause them, after moving the focus. Text already in the field
// is not cleared first.
void type(QLineEdit* field, const QString& text)
{
    field->setFocus();
    QTest::keyClicks(field, text);
}

} // namespace

class tst_HistoryWindows : public QObject
{
    Q_OBJECT

private slots:
    void unlock_data();
    void unlock();
    void startWithoutHistory_data();
    void startWithoutHistory();
    void settingsPageIsOffByDefault();
    void newHistoryAsksForThePassphraseTwice_data();
    void newHistoryAsksForThePassphraseTwice();
    void storedHistoryIsDeletedOnlyAfterAYes_data();
    void storedHistoryIsDeletedOnlyAfterAYes();
};

void tst_HistoryWindows::unlock_data()
{
    QTest::addColumn<QStringList>("tries"); // typed one after the other, each with Return
    QTest::addColumn<bool>("unlocked");
    QTest::newRow("right at once") << QStringList{"right"} << true;
    QTest::newRow("wrong") << QStringList{"wrong"} << false;
    // "Right" differs from the passphrase in case alone, so it has to be refused like any other
    // wrong one.
    QTest::newRow("wrong, then right") << QStringList{"wrong", "Right", "right"} << true;
}

void tst_HistoryWindows::unlock()
{
    QFETCH(QStringList, tries);
    QFETCH(bool, unlocked);
    StoredHistory history;
    const QByteArray before = fileBytes(historyPath(history.dir.path()));
    QWidget main;
    main.show();
    // On the heap, because WA_DeleteOnClose makes the dialog delete itself when it closes. The
    // history is declared before the parent window and therefore outlives both.
    auto* dialog = new HistoryUnlockDialog(history.unlocker(), &main);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QSignalSpy finished(dialog, &QDialog::finished);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // The dialog is application-modal though it was opened with show(), which returns at once;
    // exec() would block the test here.
    QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
    auto* field = child<QLineEdit>(dialog, "passphraseField");
    auto* unlock = child<QPushButton>(dialog, "unlockButton");
    // With nothing typed there is nothing to try, so the button starts disabled.
    QVERIFY(!unlock->isEnabled());

    for (const QString& passphrase : tries) {
        // Checked before the widgets are touched again: a dialog that had finished could already
        // be on its way to deletion.
        QVERIFY(finished.isEmpty());
        type(field, passphrase);
        QVERIFY(unlock->isEnabled());
        QTest::keyClick(field, Qt::Key_Return);
        // Still open means the try was refused; an accepted one skips these checks on the dialog.
        if (finished.isEmpty()) {
            // Said in the dialog, which stays open and empty for the next try; the file as it was.
            QVERIFY2(dialog->message().contains("does not unlock"), qPrintable(dialog->message()));
            QVERIFY(field->text().isEmpty());
            QVERIFY(dialog->isVisible());
            QCOMPARE(fileBytes(historyPath(history.dir.path())), before);
        }
    }
    // One Return makes exactly one attempt: three for the row with two wrong tries, with no
    // repeats behind the user's back.
    QCOMPARE(history.attempts, tries.size());
    if (unlocked) {
        QTRY_COMPARE(finished.size(), 1);
        // The first argument of the first recorded signal is the dialog's result code.
        QCOMPARE(finished.first().first().toInt(), int(QDialog::Accepted));
        QVERIFY(history.store.isOpen());
        // Reading the message through the same store shows that the dialog's unlock left it open
        // and ready for use.
        QCOMPARE(history.store.lastMessages("alice", 5).value(0).text, QStringLiteral("kept"));
    } else {
        QTest::qWait(50); // events go on while the dialog waits; it must still be there
        QVERIFY(finished.isEmpty());
        QVERIFY(!history.store.isOpen());
        dialog->close();
    }
}

void tst_HistoryWindows::startWithoutHistory_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("afterAWrongTry");
    // The second column adds a refused try before leaving, so the way out is checked from the
    // error state too.
    QTest::newRow("the button") << "button" << false;
    QTest::newRow("the button, after a wrong try") << "button" << true;
    QTest::newRow("Escape") << "escape" << false;
    QTest::newRow("closing the window") << "close" << true;
}

void tst_HistoryWindows::startWithoutHistory()
{
    QFETCH(QString, how);
    QFETCH(bool, afterAWrongTry);
    StoredHistory history;
    // Without a parent, the dialog relies on WA_DeleteOnClose to be freed, whichever way it is
    // closed.
    auto* dialog = new HistoryUnlockDialog(history.unlocker());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QSignalSpy finished(dialog, &QDialog::finished);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    auto* field = child<QLineEdit>(dialog, "passphraseField");
    if (afterAWrongTry) {
        type(field, "wrong");
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(!dialog->message().isEmpty());
    }
    type(field, "right"); // typed but not tried: leaving must not try it
    if (how == "button")
        QTest::mouseClick(child<QPushButton>(dialog, "withoutButton"), Qt::LeftButton);
    else if (how == "escape")
        QTest::keyClick(field, Qt::Key_Escape);
    else
        dialog->close();
    QTRY_COMPARE(finished.size(), 1);
    // Button, Escape and closing the window all end in Rejected, so the caller has one result to
    // handle for going without history.
    QCOMPARE(finished.first().first().toInt(), int(QDialog::Rejected));
    // The count is 1 where a wrong try was made and 0 elsewhere; the right passphrase left in the
    // field would have added one more.
    QCOMPARE(history.attempts, afterAWrongTry ? 1 : 0);
    QVERIFY(!history.store.isOpen());
}

void tst_HistoryWindows::settingsPageIsOffByDefault()
{
    HistorySettingsPage page;
    // isVisible() is false for every child of a hidden window, so the page has to be shown for the
    // check on the passphrase box to mean something.
    page.show();
    QVERIFY(!page.historyEnabled());
    QVERIFY(!child<QCheckBox>(&page, "keepHistoryCheckBox")->isChecked());
    // Complete without a passphrase: one is required when a new history is turned on, not while it
    // is off.
    QVERIFY(page.isComplete());
    QVERIFY(page.newPassphrase().isEmpty());
    QVERIFY(!child<QWidget>(&page, "newPassphraseBox")->isVisible());
    QVERIFY(!child<QPushButton>(&page, "deleteButton")->isEnabled());
}

void tst_HistoryWindows::newHistoryAsksForThePassphraseTwice_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("problem"); // empty: the page can be saved
    QTest::newRow("none typed") << "" << "" << "Choose a passphrase";
    // An empty repeat gets the same message as a different one, while an empty first field has a
    // message of its own.
    QTest::newRow("only once") << "secret" << "" << "differ";
    QTest::newRow("two different") << "secret" << "Secret" << "differ";
    QTest::newRow("the same twice") << "secret words" << "secret words" << "";
}

void tst_HistoryWindows::newHistoryAsksForThePassphraseTwice()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, problem);
    HistorySettingsPage page;
    // Starts from history off and nothing stored, the state in which turning it on asks for a new
    // passphrase.
    page.setState(false, false);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QTest::mouseClick(child<QCheckBox>(&page, "keepHistoryCheckBox"), Qt::LeftButton);
    QVERIFY(page.historyEnabled());
    QVERIFY(child<QWidget>(&page, "newPassphraseBox")->isVisible());
    type(child<QLineEdit>(&page, "passphraseField"), first);
    type(child<QLineEdit>(&page, "repeatField"), second);
    QString why;
    // The call also fills in the reason, which the checks below compare with what the page shows.
    QCOMPARE(page.isComplete(&why), problem.isEmpty());
    if (problem.isEmpty()) {
        QCOMPARE(page.newPassphrase(), first);
    } else {
        QVERIFY2(why.contains(problem), qPrintable(why));
        // While the entry is not valid the page hands out no passphrase, so a caller cannot take
        // over a half-typed one.
        QVERIFY(page.newPassphrase().isEmpty());
        QCOMPARE(child<QLabel>(&page, "passphraseNote")->text(), why);
    }
    QVERIFY(!page.question()); // nothing stored: nothing to ask
}

void tst_HistoryWindows::storedHistoryIsDeletedOnlyAfterAYes_data()
{
    // Two ways lead to the same question, and each is answered with No and with Yes.
    QTest::addColumn<bool>("byButton"); // else by turning the history off
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::newRow("turned off, keep it") << false << QMessageBox::No;
    QTest::newRow("turned off, delete it") << false << QMessageBox::Yes;
    QTest::newRow("delete button, no") << true << QMessageBox::No;
    QTest::newRow("delete button, yes") << true << QMessageBox::Yes;
}

void tst_HistoryWindows::storedHistoryIsDeletedOnlyAfterAYes()
{
    QFETCH(bool, byButton);
    QFETCH(QMessageBox::StandardButton, answer);
    HistorySettingsPage page;
    // Starts with history on and one stored, so the delete button can be used and turning history
    // off has something to ask about.
    page.setState(true, true);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QSignalSpy deleted(&page, &HistorySettingsPage::deleteStoredHistory);
    // A stored history is unlocked with its own passphrase: no new one is asked for.
    QVERIFY(!child<QWidget>(&page, "newPassphraseBox")->isVisible());
    QVERIFY(page.isComplete());
    if (byButton)
        QTest::mouseClick(child<QPushButton>(&page, "deleteButton"), Qt::LeftButton);
    else
        QTest::mouseClick(child<QCheckBox>(&page, "keepHistoryCheckBox"), Qt::LeftButton);
    // question() gives the open box and null when there is none, so both parts are waited for.
    QTRY_VERIFY(page.question() && page.question()->isVisible());
    QMessageBox* box = page.question();
    QCOMPARE(box->windowModality(), Qt::ApplicationModal);
    // No is the default button, so a Return pressed without reading keeps the history.
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
    // While the box waits, events go on and nothing is deleted.
    QTest::qWait(50);
    QVERIFY(deleted.isEmpty());
    QTest::mouseClick(box->button(answer), Qt::LeftButton);
    // From here on the box is not touched again, as the page has let go of it.
    QTRY_VERIFY(!page.question());
    // The page deletes nothing itself in this test; it announces a Yes with one signal, and a No
    // with none.
    QCOMPARE(deleted.size(), answer == QMessageBox::Yes ? 1 : 0);
    // The answer does not change the switch: after the delete button history stays on, and after
    // turning it off it stays off even if the stored file is kept.
    QCOMPARE(page.historyEnabled(), byButton);
    // After No there is still something to delete and the button stays usable; after Yes the page
    // takes the history as gone.
    QCOMPARE(child<QPushButton>(&page, "deleteButton")->isEnabled(), answer == QMessageBox::No);
}

// Widgets need a QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(tst_HistoryWindows)
#include "tst_historywindows.moc"
