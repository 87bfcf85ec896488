/*
 * Checks the file transfer windows by emitting the transfers' own signals by hand and reading the
 * widgets back by object name, so no network peer is involved. Most tests build a fixture, make a
 * send or receive transfer, open its window directly or through openFileSendWindow and
 * openFileReciveWindow, then compare texts, check boxes, titles and message boxes. Tables feed
 * many of the tests, often with a bool that picks the sending or the receiving side. Windows and
 * boxes are top-level widgets shared by the whole process, so what one test leaves open would be
 * counted by the next; cleanup closes it. Where a test owns both a transfer and its window, the
 * order in which they are destroyed matters.
 */
#include "TransferFixture.h"

#include "filetransfer/TransferWindows.h"
#include "filetransfer/form_fileRecive.h"
#include "filetransfer/form_fileSend.h"
#include "gui/ChatView.h"
#include "gui/cMessageBoxUserInterface.h"
#include "gui/form_ChatWidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>

#include <climits>

using Fixture = TransferFixture<>;

namespace {

// Gathers the message boxes the user could see now. Boxes already closed but not yet deleted are
// still top-level widgets, so the visibility check keeps them out of the count.
QList<QMessageBox*> openBoxes()
{
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            boxes.append(box);
    return boxes;
}

// Works on the list openBoxes returned, so closing a box cannot disturb the loop. The deferred
// deletes run afterwards, because a widget that deletes itself on close only goes when those are
// processed.
void closeAllBoxes()
{
    for (QMessageBox* box : openBoxes())
        box->close();
    Fixture::runDeferredDeletes();
}

// Reads the visible text of a label, a button (check boxes included) or a group box. A child that
// is absent or of another kind gives "<missing name>" instead of an empty string, so a failed
// comparison names the widget at fault.
QString textOf(QWidget* window, const QString& name)
{
    QObject* child = window->findChild<QObject*>(name);
    if (auto* l = qobject_cast<QLabel*>(child))
        return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(child))
        return b->text();
    if (auto* g = qobject_cast<QGroupBox*>(child))
        return g->title();
    return QStringLiteral("<missing %1>").arg(name);
}

} // namespace

// Qt Test runs each private slot as a test and takes the rows for a slot X from X_data, calling X
// once per row. initTestCase runs once before the first test, cleanup after every row, also after
// a failed one.
class tst_TransferWindows : public QObject
{
    Q_OBJECT

    // HOME and the config folder for the whole run: a file dialog keeps its history there.
    QTemporaryDir home;

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        // Set before any test opens a dialog, so that the settings are read from and written to
        // the temporary folder and not the user's own.
        qputenv("HOME", home.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
    }
    void cleanup()
    {
        closeAllBoxes();
        // A test that failed half way returns early and may leave its windows open. Only the kinds
        // of window these tests open are closed; other top-level widgets are left alone.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<form_fileSend*>(w) || qobject_cast<form_fileRecive*>(w) || qobject_cast<QMainWindow*>(w))
                w->close();
        Fixture::runDeferredDeletes();
    }
    void formsMatchTheirTables_data();
    void formsMatchTheirTables();
    void progressFitsForHugeFiles_data();
    void progressFitsForHugeFiles();
    void peerFileNameIsPlainText();
    void sendOutcomes_data();
    void sendOutcomes();
    void reciveOutcomes_data();
    void reciveOutcomes();
    void acceptedChecksStagesAndStaysOpen();
    void offeredNameIsShownAsText();
    void namesKeepTheirEndInSight_data();
    void namesKeepTheirEndInSight();
    void buttonAbortsTitleBarDoesNot_data();
    void buttonAbortsTitleBarDoesNot();
    void titleNamesFileAndContact_data();
    void titleNamesFileAndContact();
    void speedAndTimeLeft_data();
    void speedAndTimeLeft();
    void positionCascades_data();
    void positionCascades();
    void windowsOpenOverTheMainWindowApart();
    void saveDialogOpensOverTheMainWindow();
    void chatWindowsShowTransferLines();
    void interruptedWindowsSayWhenTheyContinue_data();
    void interruptedWindowsSayWhenTheyContinue();
};

// Lists the texts each form must show for a 2500 byte file: 2500 / 1024 is 2.44, shown as 2.4 KiB.
// The receive form lacks the two check boxes about file info and acceptance and also label_8, so
// those names go into the absent column.
void tst_TransferWindows::formsMatchTheirTables_data()
{
    QTest::addColumn<bool>("send");
    QTest::addColumn<QStringList>("texts"); // name=text
    QTest::addColumn<QStringList>("absent");
    // The size in bytes / KiB / MiB, never in "Bits"; the exact count beside it.
    const QStringList common{"groupBox_2=Status",    "checkBox_4=Finished",     "groupBox_3=FileInfo",
                             "label=FileName:",      "label_4=report.pdf",      "label_5=FileSize:",
                             "label_6=2.4 KiB",      "label_7=(2500 bytes)",    "pushButton=abort",
                             "groupBox=FileSend",    "label_2=progress",        "label_3=100",
                             "labelSpeedCaption=Speed:", "labelSpeed=\u2014", "labelTimeLeftCaption=Time left:",
                             "labelTimeLeft=\u2014"};
    QTest::newRow("send") << true
                          << (common + QStringList{"checkBox=FileInfo sended", "checkBox_2=FileTransfer Accepted",
                                                   "checkBox_3=Transfering", "label_8=0", "labelPeerCaption=To:"})
                          << QStringList();
    QTest::newRow("receive") << false << (common + QStringList{"checkBox_3=Reciveing", "labelPeerCaption=From:"})
                             << QStringList{"checkBox", "checkBox_2", "label_8"};
}

void tst_TransferWindows::formsMatchTheirTables()
{
    QFETCH(bool, send);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, absent);
    Fixture f;
    f.dir.writeFile("report.pdf", Fixture::pattern(2500));
    std::unique_ptr<cFileTransferRecive> recive; // outlives the window, as in the application
    // Declared after the receive transfer, so it is destroyed first and the window never outlives
    // the transfer it shows.
    std::unique_ptr<QWidget> window;
    if (send) {
        window.reset(new form_fileSend(f.startSend(f.dir.file("report.pdf"))));
    } else {
        recive = std::make_unique<cFileTransferRecive>(f.core.get(), -1, "report.pdf", 2500);
        window.reset(new form_fileRecive(recive.get()));
    }

    QCOMPARE(window->objectName(), send ? QString("form_FileSend") : QString("form_FileRecive"));
    QVERIFY(window->windowTitle().startsWith(send ? "Sending report.pdf" : "Receiving report.pdf"));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    QCOMPARE(window->minimumSize(), QSize(530, 300));
    QCOMPARE(window->maximumSize(), QSize(530, 300));
    QVERIFY(window->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(!window->parent());
    for (const QString& entry : texts) {
        const QString name = entry.section('=', 0, 0);
        // Everything after the first '=' counts as the expected text, so a text may itself contain
        // that sign.
        QCOMPARE(textOf(window.get(), name), entry.section('=', 1));
    }
    for (const QString& name : absent)
        QVERIFY2(!window->findChild<QObject*>(name), qPrintable(name));
    for (QCheckBox* box : window->findChildren<QCheckBox*>()) {
        QVERIFY(!box->isEnabled());
        // One stage is ticked from the start: for a send that the file info went out, for a
        // receive that receiving runs. The boxes are disabled because they only report progress
        // and take no clicks.
        const bool checkedAtStart = box->objectName() == (send ? "checkBox" : "checkBox_3");
        QCOMPARE(box->isChecked(), checkedAtStart);
    }
    auto* bar = window->findChild<QProgressBar*>("progressBar");
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 2500);
    QCOMPARE(bar->value(), 0);
    // The unique_ptr owns the window, so the window must not delete itself as well.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
}

// QProgressBar counts in int, so sizes above INT_MAX have to be scaled down. The rows sit on both
// sides of that limit: INT_MAX still fits, 2^31 is the first size that does not. The last row
// shows that sizes stay in GiB even past 1 TiB.
void tst_TransferWindows::progressFitsForHugeFiles_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("sizeText");
    QTest::newRow("just under 2 GiB") << qint64(INT_MAX) << "2.0 GiB";
    QTest::newRow("2 GiB") << (qint64(1) << 31) << "2.0 GiB";
    QTest::newRow("5 GiB") << qint64(5) * 1024 * 1024 * 1024 << "5.0 GiB";
    QTest::newRow("1 TiB + 1") << (qint64(1) << 40) + 1 << "1024.0 GiB";
}

void tst_TransferWindows::progressFitsForHugeFiles()
{
    QFETCH(qint64, size);
    QFETCH(QString, sizeText);
    Fixture f;
    auto* t = new cFileTransferRecive(f.core.get(), -1, "big.iso", quint64(size));
    form_fileRecive window(t);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    auto* bar = window.findChild<QProgressBar*>("progressBar");
    // Scaling must not throw away resolution. A size from the table that is halved just until it
    // fits an int still passes: 2^31 becomes 1073741824, one more than INT_MAX / 2.
    QVERIFY(bar->maximum() > INT_MAX / 2);
    QCOMPARE(window.findChild<QLabel*>("label_6")->text(), sizeText);
    QCOMPARE(window.findChild<QLabel*>("label_7")->text(), QStringLiteral("(%1 bytes)").arg(size));

    emit t->event_allreadyRecivedSizeChanged(quint64(size) / 2);
    // Scaling to integers rounds, so half way is checked with a tolerance of a tenth of a percent.
    // The end, checked below, must hit the maximum exactly or a finished transfer would look
    // incomplete.
    QVERIFY(qAbs(double(bar->value()) / bar->maximum() - 0.5) < 0.001);
    emit t->event_allreadyRecivedSizeChanged(quint64(size));
    QCOMPARE(bar->value(), bar->maximum());
    // The window lives on the stack and is destroyed after the transfer here, so its destructor
    // must not touch the transfer.
    delete t;
}

void tst_TransferWindows::peerFileNameIsPlainText()
{
    Fixture f;
    const QString name = QStringLiteral("<img src=\"/dev/zero\"><b>x</b>.txt");
    auto* t = new cFileTransferRecive(f.core.get(), -1, name, 10);
    form_fileRecive window(t);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.show();
    auto* label = window.findChild<QLabel*>("label_4");
    // text() returns the same string in every format, so the comparison below would pass even if
    // the label drew the name as HTML. This check is the one that rules that out.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->text(), name);
    window.grab(); // drawn without reading the device
    delete t;
}

// The texts are compared letter for letter with the box, so a change of wording in the window has
// to be made in this table too.
void tst_TransferWindows::sendOutcomes_data()
{
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("informative");
    QTest::newRow("finished") << "finished" << "Filetransfer" << "Filetransfer Finished (OK)";
    QTest::newRow("refused") << "refused" << "FileTransfer)" << "Filetransfer don't Accepted\nFileSending Abborted";
    QTest::newRow("error") << "error" << "Filetransfer" << "FileTransfer Error(connection Broke)";
    QTest::newRow("aborted") << "aborted" << "Filetransfer" << "The Reciver abort the Filerecive";
}

// Expects exactly one visible box. A failed QCOMPARE returns only from this helper; the calling
// test is marked as failed but runs on.
static void checkOneOutcomeBox(const QString& text, const QString& informative)
{
    const QList<QMessageBox*> boxes = openBoxes();
    QCOMPARE(boxes.size(), 1);
    QMessageBox* box = boxes.first();
    QCOMPARE(box->text(), text);
    QCOMPARE(box->informativeText(), informative);
    QCOMPARE(box->icon(), QMessageBox::Information);
    QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::Ok));
    // A modal box could hold up the transfer's signal until the user answers. Without a parent,
    // the box stays on the screen when the transfer window closes and is deleted.
    QVERIFY(!box->isModal());
    QVERIFY(!box->parent());
}

void tst_TransferWindows::sendOutcomes()
{
    QFETCH(QString, outcome);
    QFETCH(QString, text);
    QFETCH(QString, informative);
    Fixture f;
    f.dir.writeFile("a.bin", Fixture::pattern(10));
    cFileTransferSend* t = f.startSend(f.dir.file("a.bin"));
    // The QPointer turns null when the window is deleted, which is how the end of the test sees
    // that the window closed itself.
    QPointer<QWidget> window = qobject_cast<QWidget*>(openFileSendWindow(t));
    QVERIFY(window && window->isVisible());
    bool allCheckedAtFinish = false;
    // Qt calls slots in the order they were connected, so those the window connected while opening
    // have run before this one. The boxes are read inside the signal because the window is on its
    // way out afterwards.
    connect(t, &cFileTransferSend::event_FileTransferFinishedOK, this, [&] {
        allCheckedAtFinish = true;
        for (QCheckBox* c : window->findChildren<QCheckBox*>())
            allCheckedAtFinish = allCheckedAtFinish && c->isChecked();
    });

    if (outcome == "finished") {
        // The acceptance ticks the middle stages; without it the finished window could not have
        // every box ticked.
        emit t->event_FileTransferAccepted(true);
        emit t->event_FileTransferFinishedOK();
        QVERIFY(allCheckedAtFinish);
    } else if (outcome == "refused") {
        emit t->event_FileTransferAccepted(false);
    } else if (outcome == "error") {
        emit t->event_FileTransferError();
    } else {
        emit t->event_FileTransferAborted();
    }
    checkOneOutcomeBox(text, informative);
    // Runs the event loop until the window is really gone, since closing only schedules its
    // deletion.
    QTRY_VERIFY(window.isNull());
}

// An empty text column means that no box may appear at all.
void tst_TransferWindows::reciveOutcomes_data()
{
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("informative");
    QTest::newRow("finished") << "finished" << "cFileTransfer" << "FileRecive Finished";
    QTest::newRow("error") << "error" << "cFileTransferRecive(StreamStatus)"
                           << "FileRecive Error(connection Broke)\nnincomplead File deleted";
    QTest::newRow("aborted") << "aborted" << "Filetransfer"
                             << "the Sender abort the Filetransfer\nincomplead File deleted";
    // The transfer's own box says why; the window adds none.
    QTest::newRow("not saved") << "not saved" << "" << "";
}

void tst_TransferWindows::reciveOutcomes()
{
    QFETCH(QString, outcome);
    QFETCH(QString, text);
    QFETCH(QString, informative);
    Fixture f;
    auto* t = new cFileTransferRecive(f.core.get(), -1, "a.bin", 10);
    QPointer<QWidget> window = qobject_cast<QWidget*>(openFileReciveWindow(t));
    QVERIFY(window && window->isVisible());
    if (outcome == "finished")
        emit t->event_FileRecivedFinishedOK();
    else if (outcome == "error")
        emit t->event_FileReciveError();
    else if (outcome == "aborted")
        emit t->event_FileReciveAbort();
    else
        emit t->event_FileReciveSaveFailed();
    // The window opens its box while the signal is being handled, so the count can be checked
    // straight after the emit.
    if (text.isEmpty())
        QVERIFY(openBoxes().isEmpty());
    else
        checkOneOutcomeBox(text, informative);
    QTRY_VERIFY(window.isNull());
    // The test made this transfer and deletes it only once the window is gone.
    delete t;
}

// Same rule as for the form built directly, but here through openFileReciveWindow, the way an
// offered file gets its window.
void tst_TransferWindows::offeredNameIsShownAsText()
{
    Fixture f;
    const QString hostile = QStringLiteral("<img src=\"/dev/zero\" width=100000>.txt");
    auto* t = new cFileTransferRecive(f.core.get(), -1, hostile, 10);
    QPointer<QWidget> window = qobject_cast<QWidget*>(openFileReciveWindow(t));
    QVERIFY(window);
    auto* name = window->findChild<QLabel*>("label_4");
    QVERIFY(name);
    QCOMPARE(name->textFormat(), Qt::PlainText);
    QCOMPARE(name->text(), hostile);
    delete window.data();
    delete t;
}

// The first row has 127965 + 4 = 127969 characters. The wide characters catch shortening by
// character count instead of by pixels. U+202E makes what follows read from right to left, so
// "invoice", U+202E, "fdp.sh" would look like "invoicehs.pdf" although it is a .sh file; the label
// must show U+FFFD in its place. The send rows need a real file on disk, hence 250 characters,
// below the usual limit of 255 bytes.
void tst_TransferWindows::namesKeepTheirEndInSight_data()
{
    QTest::addColumn<bool>("send");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ending"); // what the label shows last
    QTest::newRow("receive, 127 969 characters") << false << QString(127965, 'n') + ".pdf" << ".pdf";
    QTest::newRow("receive, wide characters") << false << QString(300, QChar(0x6587)) + ".txt" << ".txt";
    QTest::newRow("receive, right-to-left override") << false << "invoice\u202Efdp.sh" << "invoice\uFFFDfdp.sh";
    QTest::newRow("send, 250 characters") << true << QString(246, 's') + ".pdf" << ".pdf";
    QTest::newRow("send, right-to-left override") << true << "invoice\u202Efdp.sh" << "invoice\uFFFDfdp.sh";
}

// However long or odd the name, the window keeps its size, the label shows the real end of
// the name (the extension) and nothing that hides or reorders characters.
void tst_TransferWindows::namesKeepTheirEndInSight()
{
    QFETCH(bool, send);
    QFETCH(QString, name);
    QFETCH(QString, ending);
    Fixture f;
    std::unique_ptr<cFileTransferRecive> recive;
    QPointer<QWidget> window;
    if (send) {
        f.dir.writeFile(name, "0123456789");
        cFileTransferSend* t = f.startSend(f.dir.file(name));
        QVERIFY(t);
        window = qobject_cast<QWidget*>(openFileSendWindow(t));
    } else {
        recive = std::make_unique<cFileTransferRecive>(f.core.get(), -1, name, 10);
        window = qobject_cast<QWidget*>(openFileReciveWindow(recive.get()));
    }
    QVERIFY(window);
    // The label has its final width only after the window has been laid out and shown; the pixel
    // checks below depend on it.
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto* label = window->findChild<QLabel*>("label_4");
    const QString shown = label->text();
    QCOMPARE(window->size(), QSize(530, 300));
    QVERIFY2(shown.endsWith(ending), qPrintable(shown));
    // Measures in the label's own font, so a name that ends correctly but is cut off by the
    // label's edge still fails.
    QVERIFY2(label->fontMetrics().horizontalAdvance(shown) <= label->width(), qPrintable(shown));
    // The label itself must end inside its parent. Otherwise a label stretched by a long name
    // would pass the width check while its end lies out of sight.
    QVERIFY(label->geometry().right() < label->parentWidget()->width());
    for (QChar c : shown)
        QVERIFY2(!cFileTransferRecive::isHiddenCharacter(c.unicode()), qPrintable(QString::number(c.unicode(), 16)));
    // Compared with shownName and not with the raw name, which in the override rows still holds
    // U+202E.
    QCOMPARE(label->toolTip(), cFileTransferRecive::shownName(name));
    delete window.data();
}

// An acceptance only moves the stages on: boxes 2 and 3 are ticked, 4 waits for the end, and
// neither a message box nor a closed window follows, unlike after a refusal.
void tst_TransferWindows::acceptedChecksStagesAndStaysOpen()
{
    Fixture f;
    f.dir.writeFile("a.bin", Fixture::pattern(10));
    cFileTransferSend* t = f.startSend(f.dir.file("a.bin"));
    form_fileSend window(t);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.show();
    emit t->event_FileTransferAccepted(true);
    QVERIFY(window.findChild<QCheckBox*>("checkBox_2")->isChecked());
    QVERIFY(window.findChild<QCheckBox*>("checkBox_3")->isChecked());
    QVERIFY(!window.findChild<QCheckBox*>("checkBox_4")->isChecked());
    QVERIFY(window.isVisible());
    QVERIFY(openBoxes().isEmpty());
}

// Crosses both directions with both ways of getting rid of the window: the button ends the
// transfer, the title bar only takes the window away.
void tst_TransferWindows::buttonAbortsTitleBarDoesNot_data()
{
    QTest::addColumn<bool>("send");
    QTest::addColumn<bool>("button");
    QTest::newRow("send, abort button") << true << true;
    QTest::newRow("send, title bar") << true << false;
    QTest::newRow("receive, abort button") << false << true;
    QTest::newRow("receive, title bar") << false << false;
}

void tst_TransferWindows::buttonAbortsTitleBarDoesNot()
{
    QFETCH(bool, send);
    QFETCH(bool, button);
    // Real windows through the application's entry points; the transfer watches them.
    struct WindowUi : FakeUserInterface
    {
        // The leading :: calls the free function. Without it the member would call itself without
        // end.
        QObject* openFileSendWindow(cFileTransferSend* t) override { return ::openFileSendWindow(t); }
        QObject* openFileReciveWindow(cFileTransferRecive* t) override { return ::openFileReciveWindow(t); }
    };
    TransferFixture<WindowUi> f;
    f.dir.writeFile("a.bin", Fixture::pattern(5000));
    const qint32 id = send ? 1 : -1;
    if (send) {
        f.core->addNewFileSend(f.dir.file("a.bin"), testDestination(1));
        // The bridge's signals are emitted by hand to bring the send to the point where it is
        // running; an idle transfer would not show the difference between aborting and closing.
        emit f.bridge->StreamStatusRecived(SAM_Message_Types::OK, id, QString());
        emit f.bridge->StreamSendRecived(id, SAM_Message_Types::OK, SAM_Message_Types::READY);
        emit f.bridge->StreamDataRecived(id, "1", "0");
    } else {
        // The fake interface answers questions from these queues, so both answers must be there
        // before the offer arrives: yes to the file, then where to save it.
        f.ui.boxAnswers.enqueue(cUserInterface::Yes);
        f.ui.saveAnswers.enqueue(f.dir.file("out.bin"));
        f.offer(id, "a.bin", "5000");
        // Three of 5000 bytes arrive, so the transfer is under way and has a partial file to keep
        // or delete.
        emit f.bridge->StreamDataRecived(id, QString(), "abc");
    }
    // The core opened the window itself and hands no pointer to the test, so it is looked up by
    // object name.
    QWidget* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == (send ? "form_FileSend" : "form_FileRecive") && w->isVisible())
            window = w;
    QVERIFY(window);
    QPointer<QWidget> watched = window;

    if (button)
        QTest::mouseClick(window->findChild<QPushButton*>("pushButton"), Qt::LeftButton);
    else
        window->close();
    QTRY_VERIFY(watched.isNull());
    QVERIFY(openBoxes().isEmpty());
    // The button must close the stream and leave no active transfer. After the title bar the
    // stream stays open and the transfer goes on without a window.
    QCOMPARE(f.closed(id), button);
    QCOMPARE(f.core->isFileTransferActive(), !button);
    // The bytes so far wait beside the chosen name until the last one is there.
    if (!send) {
        // An abort removes the partial file, closing the window keeps it. The final name must not
        // exist in either case, as the file is not complete.
        QCOMPARE(QFile::exists(f.dir.file("out.bin.part")), !button);
        QVERIFY(!QFile::exists(f.dir.file("out.bin")));
    }
}

void tst_TransferWindows::titleNamesFileAndContact_data()
{
    QTest::addColumn<bool>("send");
    QTest::addColumn<QString>("contact"); // the peer's name on the list; empty: not on it
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("peer");
    // A peer without a name of its own is told apart by the first 8 characters of its destination,
    // followed by an ellipsis.
    const QString stranger = QStringLiteral("a peer not in your contacts (") + testDestination(2).left(8) +
                             QChar(0x2026) + QLatin1Char(')');
    const QString unknown = "Unknown (" + testDestination(2).left(8) + QChar(0x2026) + ')';
    QTest::newRow("send to a contact") << true << "Bob" << "Sending report.pdf to Bob" << "Bob";
    QTest::newRow("send to a stranger") << true << "" << "Sending report.pdf to " + stranger << stranger;
    QTest::newRow("receive from a contact") << false << "Bob" << "Receiving report.pdf from Bob" << "Bob";
    QTest::newRow("receive from a stranger")
        << false << "" << "Receiving report.pdf from " + stranger << stranger;
    // Strangers that wrote are all "Unknown" on the list.
    QTest::newRow("receive from an \"Unknown\"")
        << false << "Unknown" << "Receiving report.pdf from " + unknown << unknown;
}

// The title says which file goes to or comes from whom, and how far it is.
void tst_TransferWindows::titleNamesFileAndContact()
{
    QFETCH(bool, send);
    QFETCH(QString, contact);
    QFETCH(QString, title);
    QFETCH(QString, peer);
    Fixture f;
    // The contact has to be on the list before the transfer starts, because the title is checked
    // as soon as the window is built.
    if (!contact.isEmpty())
        QVERIFY(f.core->addNewUser(contact, testDestination(2)));
    f.dir.writeFile("report.pdf", Fixture::pattern(2000));
    std::unique_ptr<cFileTransferRecive> recive;
    std::unique_ptr<QWidget> window;
    if (send) {
        f.core->addNewFileSend(f.dir.file("report.pdf"), testDestination(2));
        // The fake interface notes the transfers it was asked to show; the last one belongs to the
        // send just added. The test then builds a real form on it.
        cFileTransferSend* t = f.ui.sendWindows.last();
        window = std::make_unique<form_fileSend>(t);
        // No percentage before the receiver has said yes.
        QCOMPARE(window->windowTitle(), title);
        // A send shows a percentage only from the acceptance on, so this comes before the count.
        // 1000 of 2000 bytes gives the 50 % both directions expect.
        emit t->event_FileTransferAccepted(true);
        emit t->event_allreadySendedSizeChanged(1000);
    } else {
        recive = std::make_unique<cFileTransferRecive>(f.core.get(), -1, "report.pdf", 2000, testDestination(2));
        window = std::make_unique<form_fileRecive>(recive.get());
        emit recive->event_allreadyRecivedSizeChanged(1000);
    }
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    QCOMPARE(window->windowTitle(), title + QString::fromUtf8(" — 50 %"));
    auto* peerLabel = window->findChild<QLabel*>("labelPeer");
    QCOMPARE(peerLabel->text(), peer);
    QCOMPARE(peerLabel->textFormat(), Qt::PlainText);
}

void tst_TransferWindows::speedAndTimeLeft_data()
{
    // Steps "ms:bytes" (the clock, then the count at the next tick), "accept" for the send's
    // acceptance; what the window shows after the last.
    QTest::addColumn<bool>("send");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("speed");
    // The file has 1000 * 1024 = 1024000 bytes, and the time left is the rest divided by the
    // average speed. After the burst, 716800 bytes are left at 61440 bytes/s, which is 11.67 and
    // shows as 12 s.
    QTest::addColumn<QString>("timeLeft");
    const QString unknown = QStringLiteral("\u2014");
    QTest::newRow("receive, no tick yet") << false << QStringList{} << unknown << unknown;
    QTest::newRow("receive, under a second") << false << QStringList{"500:400"} << unknown << unknown;
    // 204800 bytes in two seconds is 100 KiB/s; the remaining 819200 bytes take 8 s.
    QTest::newRow("receive, steady") << false << QStringList{"1000:102400", "2000:204800"} << "100.0 KiB/s"
                                     << "8 s";
    // A second of 300 KiB after four idle ones reads as the average, 60 KiB/s.
    QTest::newRow("receive, burst after a stall")
        << false << QStringList{"1000:0", "2000:0", "3000:0", "4000:0", "5000:307200"} << "60.0 KiB/s" << "12 s";
    // A speed of zero is a measured value and is shown, but no time can be worked out from it, so
    // that label keeps the dash. A send still waiting for its answer shows a dash for both.
    QTest::newRow("receive, stalled") << false << QStringList{"1000:0", "2000:0"} << "0 bytes/s" << unknown;
    QTest::newRow("send, waiting for the answer") << true << QStringList{"1000:0", "2000:0", "3000:0"} << unknown
                                                  << unknown;
    // The time waiting for the answer does not count.
    QTest::newRow("send, from the acceptance on")
        << true << QStringList{"10000:0", "accept", "11000:512000"} << "500.0 KiB/s" << "1 s";
}

// Speed and time left come from a clock the test runs by hand: averaged, once a second,
// "—" until known.
void tst_TransferWindows::speedAndTimeLeft()
{
    QFETCH(bool, send);
    QFETCH(QStringList, steps);
    QFETCH(QString, speed);
    QFETCH(QString, timeLeft);
    qint64 now = 0;
    // The clock refers to the local variable above, so that variable has to outlive the window
    // that calls the clock.
    const TransferClock clock = [&now] { return now; };
    const quint64 size = 1000 * 1024;
    Fixture f;
    f.dir.writeFile("a.bin", Fixture::pattern(qint64(size)));
    std::unique_ptr<cFileTransferRecive> recive;
    std::unique_ptr<QWidget> window;
    cFileTransferSend* sender = nullptr;
    TransferProgressView* view = nullptr;
    if (send) {
        sender = f.startSend(f.dir.file("a.bin"));
        auto* w = new form_fileSend(sender, clock);
        // Fetched while the pointer still has the form's type; the unique_ptr below knows only a
        // QWidget.
        view = w->progressView();
        window.reset(w);
    } else {
        recive = std::make_unique<cFileTransferRecive>(f.core.get(), -1, "a.bin", size);
        auto* w = new form_fileRecive(recive.get(), clock);
        view = w->progressView();
        window.reset(w);
    }
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    QCOMPARE(view->rateTimer().interval(), TransferProgressView::RateUpdateMs);
    // A receive window measures from the start. A send window starts its timer at the acceptance,
    // which the "accept" step checks.
    QCOMPARE(view->rateTimer().isActive(), !send);
    for (const QString& step : std::as_const(steps)) {
        if (step == "accept") {
            emit sender->event_FileTransferAccepted(true);
            QVERIFY(view->rateTimer().isActive());
            continue;
        }
        now = step.section(':', 0, 0).toLongLong();
        const quint64 bytes = step.section(':', 1).toULongLong();
        if (send)
            emit sender->event_allreadySendedSizeChanged(bytes);
        else
            emit recive->event_allreadyRecivedSizeChanged(bytes);
        // Takes the place of a timer tick. The clock and the byte count must be set first, as the
        // tick measures with both.
        view->updateRate();
    }
    QCOMPARE(window->findChild<QLabel*>("labelSpeed")->text(), speed);
    QCOMPARE(window->findChild<QLabel*>("labelTimeLeft")->text(), timeLeft);
}

void tst_TransferWindows::positionCascades_data()
{
    QTest::addColumn<QRect>("anchor");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QList<QPoint>>("taken");
    QTest::addColumn<QPoint>("expected");
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(530, 300);
    // Centred: x is 700 + (600 - 530) / 2 = 735 and y is 200 + (700 - 300) / 2 = 400. Each taken
    // spot moves the window on by 24 in both directions.
    QTest::newRow("centred over the main window")
        << QRect(700, 200, 600, 700) << size << screen << QList<QPoint>{} << QPoint(735, 400);
    QTest::newRow("that spot taken: one step on")
        << QRect(700, 200, 600, 700) << size << screen << QList<QPoint>{{735, 400}} << QPoint(759, 424);
    QTest::newRow("two taken") << QRect(700, 200, 600, 700) << size << screen
                               << QList<QPoint>{{735, 400}, {759, 424}} << QPoint(783, 448);
    // Centring gives x = (250 - 530) / 2 = -140, which is moved to the screen's edge at 0.
    QTest::newRow("main window at the left edge: kept on the screen")
        << QRect(0, 100, 250, 600) << size << screen << QList<QPoint>{} << QPoint(0, 250);
    // Centring gives (1735, 950). The last spot where the window still fits is (1920 - 530, 1080 -
    // 300) = (1390, 780).
    QTest::newRow("main window partly off the screen")
        << QRect(1800, 900, 400, 400) << size << screen << QList<QPoint>{} << QPoint(1390, 780);
    // At the bottom right corner the cascade wraps round to the top left.
    QTest::newRow("cascade wraps round")
        << QRect(1800, 900, 400, 400) << size << screen << QList<QPoint>{{1390, 780}} << QPoint(23, 23);
    // The screen starts at x = 1920, so the limits must be counted from its own corner and not
    // from 0.
    QTest::newRow("screen on the right of another one")
        << QRect(2500, 300, 300, 500) << size << QRect(1920, 0, 1280, 1024) << QList<QPoint>{} << QPoint(2385, 400);
    // No spot fits here; the top left corner wins, so that the title bar stays within reach.
    QTest::newRow("screen smaller than the window")
        << QRect(0, 0, 200, 200) << size << QRect(0, 0, 400, 200) << QList<QPoint>{} << QPoint(0, 0);
}

// The function works on plain rectangles, so no window or real screen is needed. The wrap in
// numbers: x may be 0 to 1390, that is 1391 values, and 1390 + 24 = 1414 wraps to 23; y may be 0
// to 780, and 804 wraps to 23 as well.
void tst_TransferWindows::positionCascades()
{
    QFETCH(QRect, anchor);
    QFETCH(QSize, size);
    QFETCH(QRect, screen);
    QFETCH(QList<QPoint>, taken);
    QFETCH(QPoint, expected);
    QCOMPARE(transferWindowPosition(anchor, size, screen, taken), expected);
}

// Real windows over a real main window: over it, each at a spot of its own.
void tst_TransferWindows::windowsOpenOverTheMainWindowApart()
{
    QMainWindow main;
    const QRect available = main.screen()->availableGeometry();
    // The offset from the corner leaves room for transfer windows that are wider than this one:
    // centred, x lies at 150 + (300 - 530) / 2 = 35 from the screen's left edge, leaving frames
    // aside.
    main.setGeometry(available.left() + 150, available.top() + 60, 300, 420);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    Fixture f;
    f.dir.writeFile("a.bin", Fixture::pattern(10));
    std::vector<std::unique_ptr<cFileTransferRecive>> recives;
    QList<QPointer<QWidget>> windows;
    // Sends and receives alternate to show that both kinds share one cascade. The sixth window is
    // five steps of 24, or 120 pixels, from the first and so still overlaps the main window.
    for (int i = 0; i < 6; ++i) {
        if (i % 2 == 0) {
            windows.append(qobject_cast<QWidget*>(openFileSendWindow(f.startSend(f.dir.file("a.bin")))));
        } else {
            recives.push_back(std::make_unique<cFileTransferRecive>(f.core.get(), -i, "a.bin", 10));
            windows.append(qobject_cast<QWidget*>(openFileReciveWindow(recives.back().get())));
        }
        QVERIFY(windows.last() && QTest::qWaitForWindowExposed(windows.last()));
    }
    QList<QPoint> spots;
    for (const QPointer<QWidget>& w : std::as_const(windows)) {
        QVERIFY2(w->frameGeometry().intersects(main.frameGeometry()), qPrintable(QString::number(spots.size())));
        QVERIFY2(!spots.contains(w->pos()), qPrintable(QString::number(spots.size())));
        spots.append(w->pos());
    }
    // The first one is centred over the main window (as far as the screen allows).
    const QRect first = windows.first()->frameGeometry();
    QCOMPARE(first.center().y(), main.frameGeometry().center().y());
    for (const QPointer<QWidget>& w : std::as_const(windows))
        delete w.data();
}

void tst_TransferWindows::saveDialogOpensOverTheMainWindow()
{
    QMainWindow main;
    main.resize(300, 400);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    QTemporaryDir folder;
    cMessageBoxUserInterface ui;
    QObject context;
    // Only a plain QObject is passed along, so the dialog has to find the main window by itself.
    // The call does not wait for an answer; the dialog is looked for afterwards with the event
    // loop running.
    ui.askSaveFileName("File Save", folder.filePath("a.txt"), &context, [](const QString&) {});
    QFileDialog* dialog = nullptr;
    QTRY_VERIFY((dialog = main.findChild<QFileDialog*>()) != nullptr);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->parentWidget(), &main);
    // Canonical paths, because the temporary folder may be reached through a symbolic link.
    QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(folder.path()).canonicalPath());
    dialog->reject();
}

// A transfer line shows in the contact's chat window that is open, and in one opened later,
// as text (a peer's file name never turns into markup).
void tst_TransferWindows::chatWindowsShowTransferLines()
{
    Fixture f;
    QVERIFY(f.core->addNewUser("Bob", testDestination(2)));
    cUser* bob = f.core->getUserByI2PDestination(testDestination(2));
    auto open = std::make_unique<form_ChatWidget>(bob);
    open->show();
    QVERIFY(QTest::qWaitForWindowExposed(open.get()));
    // Queued before the offer, which asks at once. One refused offer thus leaves two lines, the
    // offer and the refusal.
    f.ui.boxAnswers.enqueue(cUserInterface::No);
    f.offer(-1, "<b>x</b>.txt", "5242880");
    // 5242880 bytes are 5 * 1024 * 1024, hence 5.0 MiB. The tags must survive in the plain text;
    // had they been taken as markup, only "x" would be left of them.
    const QString offered = QStringLiteral("Incoming file: <b>x</b>.txt (5.0 MiB)");
    const QString refused = QStringLiteral("You refused the file <b>x</b>.txt (5.0 MiB)");
    auto* view = open->findChild<ChatView*>("chat");
    QVERIFY(view);
    QTRY_VERIFY2(view->toPlainText().contains(offered) && view->toPlainText().contains(refused),
                 qPrintable(view->toPlainText()));
    // The first window is gone before the second is made, so the second can only get the lines
    // from what was kept for the contact.
    open.reset();

    form_ChatWidget later(bob);
    later.show();
    QVERIFY(QTest::qWaitForWindowExposed(&later));
    auto* laterView = later.findChild<ChatView*>("chat");
    QTRY_VERIFY2(laterView->toPlainText().contains(offered) && laterView->toPlainText().contains(refused),
                 qPrintable(laterView->toPlainText()));
}

void tst_TransferWindows::interruptedWindowsSayWhenTheyContinue_data()
{
    QTest::addColumn<bool>("sending");
    QTest::newRow("send window") << true;
    QTest::newRow("receive window") << false;
}

// An interrupted transfer keeps its window open and says so; taken up again, it runs on.
void tst_TransferWindows::interruptedWindowsSayWhenTheyContinue()
{
    QFETCH(bool, sending);
    Fixture f;
    f.dir.writeFile("a.bin", Fixture::pattern(10000));
    cFileTransferSend* send = sending ? f.startSend(f.dir.file("a.bin")) : nullptr;
    auto* recive = sending ? nullptr : new cFileTransferRecive(f.core.get(), -1, "a.bin", 10000);
    QPointer<QWidget> window =
        qobject_cast<QWidget*>(sending ? openFileSendWindow(send) : openFileReciveWindow(recive));
    QVERIFY(window && window->isVisible());
    // checkBox_3 is the box for the running stage in both forms, so one pointer serves both
    // directions.
    auto* running = window->findChild<QCheckBox*>(QStringLiteral("checkBox_3"));
    // A send window ticks the running box only on acceptance, while a receive window starts with
    // it ticked. After this both are in the same state.
    if (sending)
        emit send->event_FileTransferAccepted(true);
    const QString text = QStringLiteral("Interrupted \u2014 continues when Bob is back");
    if (sending) {
        emit send->event_allreadySendedSizeChanged(5000);
        emit send->event_FileTransferInterrupted(text);
    } else {
        emit recive->event_allreadyRecivedSizeChanged(5000);
        emit recive->event_FileReciveInterrupted(text);
    }
    // The text comes with the signal; the window shows it unchanged in the title, in place of the
    // percentage, and as the time left.
    QVERIFY(window->windowTitle().endsWith(QStringLiteral(" \u2014 ") + text));
    QCOMPARE(textOf(window, QStringLiteral("labelTimeLeft")), text);
    QCOMPARE(textOf(window, QStringLiteral("labelSpeed")), QStringLiteral("\u2014"));
    QVERIFY(!running->isChecked());
    // Waits past one real tick of the rate timer, which must not write a speed or a time over the
    // message.
    QTest::qWait(TransferProgressView::RateUpdateMs + 100);
    QCOMPARE(textOf(window, QStringLiteral("labelTimeLeft")), text);
    QVERIFY(openBoxes().isEmpty());
    QVERIFY(window->isVisible());

    if (sending) {
        emit send->event_FileTransferResumed();
        emit send->event_allreadySendedSizeChanged(6000);
    } else {
        emit recive->event_FileReciveResumed();
        emit recive->event_allreadyRecivedSizeChanged(6000);
    }
    QVERIFY(running->isChecked());
    // 6000 of 10000 bytes. The percentage replaces the message in the title, and the time left
    // goes back to a dash until a new speed has been measured.
    QVERIFY(window->windowTitle().endsWith(QStringLiteral(" \u2014 60 %")));
    QCOMPARE(textOf(window, QStringLiteral("labelTimeLeft")), QStringLiteral("\u2014"));
    window->close();
    // Null in the send row, where delete does nothing.
    delete recive;
}

// Supplies main() with a QApplication, which widgets need. The class with Q_OBJECT is defined in a
// .cpp file, so the moc output has to be included below it.
QTEST_MAIN(tst_TransferWindows)
#include "tst_transferwindows.moc"
