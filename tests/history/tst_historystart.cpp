// The stored history as the application starts and configures it: off by default, the unlock
// dialog before the main window when it is on (a wrong passphrase changes nothing, starting
// without history always goes, a fault is told once and the run goes on in memory), and the
// Privacy page of the settings dialog (a new history made at OK, turning it off offers to
// delete what is stored).

#include "HistoryFixture.h"

#include "FakeUserInterface.h"
#include "TestAppDir.h"

#include "base/AppConfig.h"
#include "core/cHistorySession.h"
#include "gui/HistorySettingsPage.h"
#include "gui/HistoryStart.h"
#include "gui/HistoryUnlockDialog.h"
#include "gui/form_settingsgui.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>

namespace {

template <typename T>
T* child(QWidget* parent, const char* name)
{
    T* found = parent->findChild<T*>(QLatin1String(name));
    if (!found)
        qFatal("no %s", name);
    return found;
}

// An application directory with the history switched on and stored under "right", holding one
// message of "alice".
void storeHistory(const TestAppDir& dir)
{
    dir.setValue(QLatin1String(AppConfig::History::Enabled.path), true);
    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir.path(), QStringLiteral("right")), cHistoryStore::OpenResult::Created);
    QVERIFY(store.appendMessage(QStringLiteral("alice"), cHistoryStore::Direction::Incoming,
                                QDateTime::currentDateTimeUtc(), QStringLiteral("hello"), 0, QByteArray(16, 'a')) > 0);
    store.close();
}

// The bytes of every file of the history, to show that nothing was written.
QByteArray historyFiles(const TestAppDir& dir)
{
    QByteArray all;
    for (const char* suffix : {"", "-wal", "-shm"})
        all += fileBytes(historyPath(dir.path()) + QLatin1String(suffix)) + '|';
    return all;
}

// One start of the application: the session, startHistory(), and whether the main window
// would have opened by now.
struct Start
{
    FakeUserInterface ui;
    cHistorySession session;
    int started = 0;
    QPointer<HistoryUnlockDialog> dialog;

    explicit Start(const TestAppDir& dir) : session(dir.path(), ui, testCost())
    {
        dialog = startHistory(session, [this] { ++started; });
    }
    ~Start() { delete dialog.data(); }

    void type(const QString& passphrase)
    {
        QVERIFY(dialog);
        auto* field = child<QLineEdit>(dialog, "passphraseField");
        field->setText(passphrase);
        child<QPushButton>(dialog, "unlockButton")->click();
    }
};

QString iniValue(const TestAppDir& dir, const AppConfig::Key& key)
{
    return QSettings(dir.file(QStringLiteral("application.ini")), QSettings::IniFormat).value(QLatin1String(key.path)).toString();
}

} // namespace

class tst_HistoryStart : public QObject
{
    Q_OBJECT

private slots:
    void offByDefault_data();
    void offByDefault();
    void rightPassphraseOpensTheStore();
    void wrongPassphraseSaysSoAndWritesNothing();
    void startWithoutHistory_data();
    void startWithoutHistory();
    void faultIsToldOnceAndTheRunGoesOn_data();
    void faultIsToldOnceAndTheRunGoesOn();

    void privacyPageIsOffByDefault();
    void turningOnMakesTheHistory();
    void turningOnRefusedUntilThePassphrasesMatch_data();
    void turningOnRefusedUntilThePassphrasesMatch();
    void turningOffOffersToDelete_data();
    void turningOffOffersToDelete();
};

void tst_HistoryStart::offByDefault_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::newRow("no application.ini") << QVariant();
    QTest::newRow("switched off") << QVariant(false);
    QTest::newRow("not a flag") << QVariant(QStringLiteral("maybe"));
}

// Without the switch on, the window opens at once, nothing is asked and nothing is written.
void tst_HistoryStart::offByDefault()
{
    QFETCH(QVariant, stored);
    TestAppDir dir;
    if (stored.isValid())
        dir.setValue(QLatin1String(AppConfig::History::Enabled.path), stored);
    Start start(dir);
    QCOMPARE(start.started, 1);
    QVERIFY(!start.dialog);
    QVERIFY(!start.session.store());
    QVERIFY(!QFile::exists(historyPath(dir.path())));
    QVERIFY(start.ui.boxes.isEmpty());
}

void tst_HistoryStart::rightPassphraseOpensTheStore()
{
    TestAppDir dir;
    storeHistory(dir);
    Start start(dir);
    QVERIFY(start.dialog);
    QVERIFY(start.dialog->isVisible());
    QCOMPARE(start.started, 0); // the main window waits for the dialog
    start.type(QStringLiteral("right"));
    QTRY_COMPARE(start.started, 1);
    QTRY_VERIFY(!start.dialog); // it deletes itself
    QVERIFY(start.session.store());
    const auto messages = start.session.store()->lastMessages(QStringLiteral("alice"), 10);
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.first().text, QStringLiteral("hello"));
    QVERIFY(start.ui.boxes.isEmpty());
}

void tst_HistoryStart::wrongPassphraseSaysSoAndWritesNothing()
{
    TestAppDir dir;
    storeHistory(dir);
    const QByteArray before = historyFiles(dir);
    Start start(dir);
    start.type(QStringLiteral("wrong"));
    QVERIFY(start.dialog);
    QVERIFY(start.dialog->isVisible());
    QVERIFY2(start.dialog->message().contains(QLatin1String("does not unlock")), qPrintable(start.dialog->message()));
    QCOMPARE(child<QLineEdit>(start.dialog, "passphraseField")->text(), QString());
    QTest::qWait(50); // let anything queued run
    QCOMPARE(start.started, 0);
    QVERIFY(!start.session.store());
    QCOMPARE(historyFiles(dir), before);
    QVERIFY(start.ui.boxes.isEmpty());

    // And the right one still works afterwards.
    start.type(QStringLiteral("right"));
    QTRY_COMPARE(start.started, 1);
    QVERIFY(start.session.store());
    QCOMPARE(start.session.store()->messageCount(QStringLiteral("alice")), 1);
}

void tst_HistoryStart::startWithoutHistory_data()
{
    QTest::addColumn<bool>("afterWrongPassphrase");
    QTest::addColumn<bool>("closeTheWindow");
    QTest::newRow("button") << false << false;
    QTest::newRow("button after a wrong passphrase") << true << false;
    QTest::newRow("window closed") << false << true;
}

void tst_HistoryStart::startWithoutHistory()
{
    QFETCH(bool, afterWrongPassphrase);
    QFETCH(bool, closeTheWindow);
    TestAppDir dir;
    storeHistory(dir);
    const QByteArray before = historyFiles(dir);
    Start start(dir);
    if (afterWrongPassphrase)
        start.type(QStringLiteral("wrong"));
    if (closeTheWindow)
        start.dialog->close();
    else
        child<QPushButton>(start.dialog, "withoutButton")->click();
    QTRY_COMPARE(start.started, 1);
    QVERIFY(!start.session.store());
    QCOMPARE(historyFiles(dir), before);
    QVERIFY(start.ui.boxes.isEmpty());
    QTest::qWait(50);
    QCOMPARE(start.started, 1);
}

void tst_HistoryStart::faultIsToldOnceAndTheRunGoesOn_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("storeOpen");
    QTest::addColumn<QString>("told");
    // A file of a newer version cannot be read, and must not be replaced.
    QTest::newRow("newer file") << "newer" << false << "cannot be opened";
    QTest::newRow("foreign file kept aside") << "foreign" << true << "new, empty history";
}

void tst_HistoryStart::faultIsToldOnceAndTheRunGoesOn()
{
    QFETCH(QString, fault);
    QFETCH(bool, storeOpen);
    QFETCH(QString, told);
    TestAppDir dir;
    storeHistory(dir);
    if (fault == QLatin1String("newer"))
        withRawDatabase(historyPath(dir.path()), [](QSqlDatabase& db) {
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("PRAGMA user_version=99")));
        });
    else
        dir.writeFile(QLatin1String(cHistoryStore::FileName), "not a database at all, " + QByteArray(4096, 'x'));
    const QByteArray before = fileBytes(historyPath(dir.path()));

    Start start(dir);
    start.type(QStringLiteral("right"));
    QTRY_COMPARE(start.started, 1);
    QTRY_VERIFY(!start.dialog);
    QCOMPARE(start.session.store() != nullptr, storeOpen);
    QCOMPARE(start.ui.boxes.size(), 1);
    QVERIFY2(start.ui.boxes.first().text.contains(told), qPrintable(start.ui.boxes.first().text));
    QCOMPARE(start.ui.boxes.first().icon, cUserInterface::Icon::Warning);
    if (storeOpen) {
        // The old file lies beside the new one, as it was.
        const QString kept = start.session.store()->keptAsidePath();
        QVERIFY(!kept.isEmpty());
        QCOMPARE(fileBytes(kept), before);
        QVERIFY(start.ui.boxes.first().informativeText.contains(QDir::toNativeSeparators(kept)));
    } else {
        QCOMPARE(fileBytes(historyPath(dir.path())), before);
        // Once: a second try in the same run says nothing more.
        QCOMPARE(start.session.unlock(QStringLiteral("right")), cHistorySession::Unlock::Failed);
        QCOMPARE(start.ui.boxes.size(), 1);
    }
}

namespace {

// The settings dialog with its Privacy page over a session of its own.
struct Settings
{
    FakeUserInterface ui;
    cHistorySession session;
    QPointer<form_settingsgui> dialog;
    HistorySettingsPage* page = nullptr;

    explicit Settings(const TestAppDir& dir) : session(dir.path(), ui, testCost()), dialog(new form_settingsgui(dir.path()))
    {
        dialog->setHistory(&session);
        page = dialog->historyPage();
        dialog->show();
    }
    ~Settings() { delete dialog.data(); }

    void showPage()
    {
        auto* list = child<QListWidget>(dialog, "itemListWidget");
        const auto rows = list->findItems(QStringLiteral("Privacy"), Qt::MatchExactly);
        QCOMPARE(rows.size(), 1);
        list->setCurrentItem(rows.first());
        QCOMPARE(child<QStackedWidget>(dialog, "stackedWidget")->currentWidget(), page);
    }
    void ok() { child<QPushButton>(dialog, "ok_Button")->click(); }
    QMessageBox* warning() const
    {
        for (QMessageBox* box : dialog->findChildren<QMessageBox*>())
            if (box != page->question() && box->isVisible())
                return box;
        return nullptr;
    }
};

} // namespace

void tst_HistoryStart::privacyPageIsOffByDefault()
{
    TestAppDir dir;
    Settings settings(dir);
    QVERIFY(settings.page);
    settings.showPage();
    QVERIFY(!child<QCheckBox>(settings.page, "keepHistoryCheckBox")->isChecked());
    // OK without a change writes nothing.
    settings.ok();
    QTRY_VERIFY(!settings.dialog);
    QVERIFY(!QFile::exists(dir.file(QStringLiteral("application.ini"))));
    QVERIFY(!QFile::exists(historyPath(dir.path())));
}

void tst_HistoryStart::turningOnMakesTheHistory()
{
    TestAppDir dir;
    Settings settings(dir);
    settings.showPage();
    child<QCheckBox>(settings.page, "keepHistoryCheckBox")->setChecked(true);
    child<QLineEdit>(settings.page, "passphraseField")->setText(QStringLiteral("new one"));
    child<QLineEdit>(settings.page, "repeatField")->setText(QStringLiteral("new one"));
    settings.ok();
    QTRY_VERIFY(!settings.dialog);
    QCOMPARE(iniValue(dir, AppConfig::History::Enabled), QStringLiteral("true"));
    // This run writes into it from now on, and the next start unlocks it with that passphrase.
    QVERIFY(settings.session.store());
    settings.session.close();
    Start next(dir);
    next.type(QStringLiteral("new one"));
    QTRY_COMPARE(next.started, 1);
    QVERIFY(next.session.store());
}

void tst_HistoryStart::turningOnRefusedUntilThePassphrasesMatch_data()
{
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<QString>("repeat");
    QTest::newRow("none") << "" << "";
    QTest::newRow("different") << "one" << "two";
    QTest::newRow("repeat missing") << "one" << "";
}

void tst_HistoryStart::turningOnRefusedUntilThePassphrasesMatch()
{
    QFETCH(QString, passphrase);
    QFETCH(QString, repeat);
    TestAppDir dir;
    Settings settings(dir);
    child<QCheckBox>(settings.page, "keepHistoryCheckBox")->setChecked(true);
    child<QLineEdit>(settings.page, "passphraseField")->setText(passphrase);
    child<QLineEdit>(settings.page, "repeatField")->setText(repeat);
    settings.ok();
    QTRY_VERIFY(settings.warning());
    QVERIFY(settings.dialog);
    QCOMPARE(child<QStackedWidget>(settings.dialog, "stackedWidget")->currentWidget(), settings.page);
    QVERIFY(!QFile::exists(dir.file(QStringLiteral("application.ini"))));
    QVERIFY(!QFile::exists(historyPath(dir.path())));
    QVERIFY(!settings.session.store());
}

void tst_HistoryStart::turningOffOffersToDelete_data()
{
    QTest::addColumn<bool>("useDeleteButton");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("keptOnDisk");
    QTest::newRow("off, kept") << false << int(QMessageBox::No) << true;
    QTest::newRow("off, deleted") << false << int(QMessageBox::Yes) << false;
    QTest::newRow("delete button, kept") << true << int(QMessageBox::No) << true;
    QTest::newRow("delete button, deleted") << true << int(QMessageBox::Yes) << false;
}

void tst_HistoryStart::turningOffOffersToDelete()
{
    QFETCH(bool, useDeleteButton);
    QFETCH(int, answer);
    QFETCH(bool, keptOnDisk);
    TestAppDir dir;
    storeHistory(dir);
    Settings settings(dir);
    // The history of this run is open, as after the unlock at start.
    QCOMPARE(settings.session.unlock(QStringLiteral("right")), cHistorySession::Unlock::Unlocked);
    settings.showPage();
    auto* keep = child<QCheckBox>(settings.page, "keepHistoryCheckBox");
    QVERIFY(keep->isChecked());
    if (useDeleteButton)
        child<QPushButton>(settings.page, "deleteButton")->click();
    else
        keep->setChecked(false);
    QTRY_VERIFY(settings.page->question());
    QMessageBox* question = settings.page->question();
    QVERIFY(question->isVisible());
    // Nothing goes before the answer.
    QTest::qWait(50);
    QVERIFY(QFile::exists(historyPath(dir.path())));
    question->button(QMessageBox::StandardButton(answer))->click();
    QTRY_VERIFY(!settings.page->question());
    QCOMPARE(QFile::exists(historyPath(dir.path())), keptOnDisk);
    QCOMPARE(settings.session.store() != nullptr, keptOnDisk);
    if (!keptOnDisk)
        for (const char* suffix : {"-wal", "-shm"})
            QVERIFY(!QFile::exists(historyPath(dir.path()) + QLatin1String(suffix)));

    if (useDeleteButton)
        keep->setChecked(false);
    if (QMessageBox* again = settings.page->question()) // off after a kept history asks once more
        again->button(QMessageBox::No)->click();
    settings.ok();
    QTRY_VERIFY(!settings.dialog);
    QCOMPARE(iniValue(dir, AppConfig::History::Enabled), QStringLiteral("false"));
    QVERIFY(!settings.session.store()); // nothing more of this run is written
    QCOMPARE(QFile::exists(historyPath(dir.path())), keptOnDisk);
}

QTEST_MAIN(tst_HistoryStart)
#include "tst_historystart.moc"
