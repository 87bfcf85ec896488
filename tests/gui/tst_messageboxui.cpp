/*
 * Drives cMessageBoxUserInterface with real Qt widgets. A test fills in a UI::MessageBox or a save
 * proposal, hands it to ask(), showMessage() or askSaveFileName(), then looks the window up
 * through QApplication and clicks it, closes it or destroys its context object. Answers arrive
 * through callbacks that write into the test's own locals, so a test can tell "not answered yet"
 * from "answered" and count the calls. Checks that must hold at once use plain QVERIFY or
 * QCOMPARE; those that may need the event loop, such as a deferred deletion, use the QTRY forms.
 */
#include "gui/cMessageBoxUserInterface.h"

#include "TestAppDir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

using UI = cUserInterface;
// The data table below has columns of these types, and addColumn() and QFETCH work through Qt's
// metatype system. The macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(UI::Icon)
Q_DECLARE_METATYPE(UI::Button)
Q_DECLARE_METATYPE(UI::Buttons)
Q_DECLARE_METATYPE(QMessageBox::Icon)

namespace {

// Null when no modal window is open, and also when the modal window is something else, such as a
// file dialog. With several modal boxes open it gives the one on top, which is the one opened
// last.
QMessageBox* modalBox()
{
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

QMessageBox::StandardButton toQtButton(UI::Button button)
{
    // There is no default label, so a compiler that checks switches over enums can point out a
    // button added to UI::Button later. NoButton leaves the switch and takes the final return.
    switch (button) {
    case UI::Ok: return QMessageBox::Ok;
    case UI::Close: return QMessageBox::Close;
    case UI::Yes: return QMessageBox::Yes;
    case UI::No: return QMessageBox::No;
    case UI::NoButton: break;
    }
    return QMessageBox::NoButton;
}

// The visibility test matters: a closed box is hidden at once but stays among the top-level
// widgets until its deferred deletion has run. topLevelWidgets() promises no order, so a caller
// must not take the first entry for the oldest box.
QList<QMessageBox*> visibleBoxes()
{
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            boxes.append(box);
    return boxes;
}

// Sets just the icon and the two texts and leaves modality, title and buttons at the defaults of
// UI::MessageBox. Tests that need a modal box or a question change those fields on the returned
// value.
UI::MessageBox nonModal(const QString& text, const QString& informative)
{
    UI::MessageBox box;
    box.icon = UI::Icon::Warning;
    box.text = text;
    box.informativeText = informative;
    return box;
}

} // namespace

// Qt Test runs the private slots in the order declared, and a slot whose name ends in _data
// supplies the rows for its namesake. The class has no data members: each test makes its own
// cMessageBoxUserInterface, so no box is remembered from one test to the next.
class tst_MessageBoxUserInterface : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void questionShowsWhatWasAskedAndAnswersLater_data();
    void questionShowsWhatWasAskedAndAnswersLater();
    void eventsKeepArrivingWhileAQuestionIsOpen();
    void questionWhoseContextGoesIsTakenOffScreenUnanswered();
    void modalNoticeReturnsAtOnce();
    void nonModalBoxIsParentlessAndReturnsAtOnce();
    void identicalNoticeIsNotOpenedTwice_data();
    void identicalNoticeIsNotOpenedTwice();
    void closedBoxCanBeShownAgain();
    void questionIsAskedEvenWhileTheSameQuestionIsOpen();
    void saveDialog_data();
    void saveDialog();
    void saveDialogWhoseContextGoesIsClosedUnanswered();
    void boxesStillOpenGoWithTheSeam();
    void peerTextIsNeverMarkup();
};

// Runs after each test and each data row, even a failed one, when the test's locals are already
// gone. A dialog left over would otherwise be found by modalBox() or counted by visibleBoxes() in
// the next test. topLevelWidgets() returns a copy, so deleting widgets does not disturb the loop.
void tst_MessageBoxUserInterface::cleanup()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QDialog*>(w))
            delete w;
}

// A row holds the request, the user's action, the expected Qt box and the expected answer. "file
// offer refused", for example, asks with Yes and No, default Yes, and clicks No: the box must show
// both buttons with Yes as default, and the callback must get UI::No.
void tst_MessageBoxUserInterface::questionShowsWhatWasAskedAndAnswersLater_data()
{
    QTest::addColumn<UI::Icon>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("informative");
    QTest::addColumn<UI::Buttons>("buttons");
    QTest::addColumn<UI::Button>("defaultButton");
    QTest::addColumn<UI::Button>("click"); // NoButton: press Escape
    QTest::addColumn<QMessageBox::Icon>("qtIcon");
    QTest::addColumn<QMessageBox::StandardButtons>("qtButtons");
    QTest::addColumn<QMessageBox::StandardButton>("qtDefault");
    QTest::addColumn<UI::Button>("answer");

    QTest::newRow("file offer accepted")
        << UI::Icon::Question << QString() << "Incoming FileTransfer"
        << "Do you want to accept it ?\nFileName: a.txt\nFileSize: 3  Bit" << UI::Buttons(UI::Yes | UI::No)
        << UI::Yes << UI::Yes << QMessageBox::Question
        << QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No) << QMessageBox::Yes << UI::Yes;
    QTest::newRow("file offer refused")
        << UI::Icon::Question << QString() << "Incoming FileTransfer" << "Do you want to accept it ?"
        << UI::Buttons(UI::Yes | UI::No) << UI::Yes << UI::No << QMessageBox::Question
        << QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No) << QMessageBox::Yes << UI::No;
    // Escape has to count as No although Yes is the default, so dismissing the box never accepts a
    // file. With no escape button set, QMessageBox picks the one button that has the No role.
    QTest::newRow("question escaped means No")
        << UI::Icon::Question << QString() << "Incoming FileTransfer" << "Do you want to accept it ?"
        << UI::Buttons(UI::Yes | UI::No) << UI::Yes << UI::NoButton << QMessageBox::Question
        << QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No) << QMessageBox::Yes << UI::No;
    // A lone button is also the escape button of a QMessageBox, so Escape reports Ok here and not
    // NoButton.
    QTest::newRow("single button escaped")
        << UI::Icon::Critical << "PalaverKit" << "cCore(addNewFileRecive)"
        << "Error convert QString to Quint64\nValue: x\nFilerecive aborted" << UI::Buttons(UI::Ok) << UI::Ok
        << UI::NoButton << QMessageBox::Critical << QMessageBox::StandardButtons(QMessageBox::Ok)
        << QMessageBox::Ok << UI::Ok;
    QTest::newRow("information with Close")
        << UI::Icon::Information << QString() << "The Destination is in the clipboard" << QString()
        << UI::Buttons(UI::Close) << UI::Close << UI::Close << QMessageBox::Information
        << QMessageBox::StandardButtons(QMessageBox::Close) << QMessageBox::Close << UI::Close;
    // The default asked for, Ok, is not one of the buttons Yes and No. The box must then have no
    // default button at all, rather than gain an Ok or promote another button, and must still
    // answer normally.
    QTest::newRow("no icon, default not among the buttons")
        << UI::Icon::NoIcon << QString() << "t" << "i" << UI::Buttons(UI::Yes | UI::No) << UI::Ok << UI::Yes
        << QMessageBox::NoIcon << QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No)
        << QMessageBox::NoButton << UI::Yes;
}

void tst_MessageBoxUserInterface::questionShowsWhatWasAskedAndAnswersLater()
{
    QFETCH(UI::Icon, icon);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, informative);
    QFETCH(UI::Buttons, buttons);
    QFETCH(UI::Button, defaultButton);
    QFETCH(UI::Button, click);
    QFETCH(QMessageBox::Icon, qtIcon);
    QFETCH(QMessageBox::StandardButtons, qtButtons);
    QFETCH(QMessageBox::StandardButton, qtDefault);
    QFETCH(UI::Button, answer);

    cMessageBoxUserInterface ui;
    UI::MessageBox box;
    box.icon = icon;
    box.title = title;
    box.text = text;
    box.informativeText = informative;
    box.buttons = buttons;
    box.defaultButton = defaultButton;
    QObject context;
    QList<UI::Button> answers;
    // The callback refers to answers, which is declared after ui and so destroyed before it. If an
    // assertion returns early with the box still open, ui's destructor must not call back;
    // boxesStillOpenGoWithTheSeam() checks that it does not.
    ui.ask(box, &context, [&](UI::Button b) { answers.append(b); });

    // ask() returned with the box on screen and nobody answered yet.
    QVERIFY(answers.isEmpty());
    QMessageBox* shown = modalBox();
    QVERIFY(shown);
    QCOMPARE(shown->windowModality(), Qt::ApplicationModal);
    QCOMPARE(shown->parentWidget(), nullptr);
    QCOMPARE(shown->icon(), qtIcon);
    QCOMPARE(shown->windowTitle(), title);
    QCOMPARE(shown->text(), text);
    QCOMPARE(shown->informativeText(), informative);
    QCOMPARE(shown->standardButtons(), qtButtons);
    // Turns the button pointer into the enum value the row holds. A null pointer counts as
    // NoButton, which is what the last row expects.
    const QMessageBox::StandardButton shownDefault =
        shown->defaultButton() ? shown->standardButton(static_cast<QAbstractButton*>(shown->defaultButton()))
                               : QMessageBox::NoButton;
    QCOMPARE(shownDefault, qtDefault);

    if (click != UI::NoButton)
        shown->button(toQtButton(click))->click();
    else
        QTest::keyClick(shown, Qt::Key_Escape);

    // No event loop runs between the click and this line, so the callback must be called during
    // the click itself. Comparing the whole list catches a wrong answer as well as a second call.
    QCOMPARE(answers, QList<UI::Button>{answer});
    QTRY_VERIFY(visibleBoxes().isEmpty());
}

void tst_MessageBoxUserInterface::eventsKeepArrivingWhileAQuestionIsOpen()
{
    cMessageBoxUserInterface ui;
    UI::MessageBox box;
    box.icon = UI::Icon::Question;
    box.text = "Incoming FileTransfer";
    box.buttons = UI::Yes | UI::No;
    QObject context;
    bool answered = false;
    ui.ask(box, &context, [&](UI::Button) { answered = true; });

    // A timer tick (as the reconnect timer's, or a socket's) runs with the box open, from the
    // application's own event loop: no handler is held up under a nested one.
    int ticks = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(5);
    // Runs the event loop until three ticks, 5 ms apart, have arrived, or fails at the macro's
    // timeout. The next two lines make sure the box stayed open and unanswered meanwhile, so the
    // ticks did not come from after an answer.
    QTRY_VERIFY(ticks >= 3);
    QVERIFY(modalBox());
    QVERIFY(!answered);
    modalBox()->button(QMessageBox::No)->click();
    QVERIFY(answered);
}

void tst_MessageBoxUserInterface::questionWhoseContextGoesIsTakenOffScreenUnanswered()
{
    cMessageBoxUserInterface ui;
    UI::MessageBox box;
    box.icon = UI::Icon::Question;
    box.text = "Incoming FileTransfer";
    box.buttons = UI::Yes | UI::No;
    // Held by a unique_ptr so that the test can destroy the context in the middle, while the box
    // is on screen.
    auto context = std::make_unique<QObject>();
    bool answered = false;
    ui.ask(box, context.get(), [&](UI::Button) { answered = true; });
    QVERIFY(modalBox());

    context.reset(); // the offer's stream ended: nobody is left to answer
    // The box may go through the event loop, hence the QTRY form. The flag is read after that, so
    // a callback made while the box closes would be caught too.
    QTRY_VERIFY(visibleBoxes().isEmpty());
    QVERIFY(!answered);
}

void tst_MessageBoxUserInterface::modalNoticeReturnsAtOnce()
{
    cMessageBoxUserInterface ui;
    UI::MessageBox box = nonModal("cPacketManager (3)", "cant parse PacketLength\nHexValue: zzzz");
    box.modal = true;
    // If this call waited for the user it would never return, because the click that closes the
    // box comes further down in the same test.
    ui.showMessage(box);

    QMessageBox* shown = modalBox();
    QVERIFY(shown);
    QCOMPARE(shown->windowModality(), Qt::ApplicationModal);
    QCOMPARE(shown->text(), box.text);
    // QPointer turns null when the box is deleted, which the last line uses to see that a closed
    // modal notice does not linger in memory.
    QPointer<QMessageBox> guard(shown);
    shown->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(guard.isNull());
}

void tst_MessageBoxUserInterface::nonModalBoxIsParentlessAndReturnsAtOnce()
{
    cMessageBoxUserInterface ui;
    UI::MessageBox box;
    box.icon = UI::Icon::Information;
    box.text = "Filetransfer";
    box.informativeText = "Filetransfer Finished (OK)";

    ui.showMessage(box);

    const QList<QMessageBox*> boxes = visibleBoxes();
    QCOMPARE(boxes.size(), 1);
    QMessageBox* shown = boxes.first();
    QCOMPARE(shown->parentWidget(), nullptr);
    QVERIFY(!shown->isModal());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QVERIFY(shown->testAttribute(Qt::WA_DeleteOnClose));
    QCOMPARE(shown->icon(), QMessageBox::Information);
    QCOMPARE(shown->text(), box.text);
    QCOMPARE(shown->informativeText(), box.informativeText);
    // The test left buttons and defaultButton alone, so this fixes what a plain notice gets: one
    // Ok button, which is also the default.
    QCOMPARE(shown->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(shown->defaultButton());
    QCOMPARE(shown->standardButton(static_cast<QAbstractButton*>(shown->defaultButton())), QMessageBox::Ok);

    // Closing deletes it.
    QPointer<QMessageBox> guard(shown);
    shown->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(guard.isNull());
}

void tst_MessageBoxUserInterface::identicalNoticeIsNotOpenedTwice_data()
{
    QTest::addColumn<bool>("modal");
    QTest::newRow("non-modal") << false;
    QTest::newRow("modal") << true;
}

void tst_MessageBoxUserInterface::identicalNoticeIsNotOpenedTwice()
{
    QFETCH(bool, modal);
    cMessageBoxUserInterface ui;
    UI::MessageBox report = nonModal("cProtocol(inputKnown)", "Unknown USERSTATE");
    report.modal = modal;

    // Stands for an error that keeps repeating: a hundred equal reports must leave one box on
    // screen, in the modal row as well as the non-modal one.
    for (int i = 0; i < 100; ++i)
        ui.showMessage(report);
    QCOMPARE(visibleBoxes().size(), 1);

    // A box that differs in any text is a different report.
    ui.showMessage(nonModal("cProtocol(inputKnown)", "something else"));
    ui.showMessage(nonModal("cCore(setOnlineStatus)", "Unknown USERSTATE"));
    // A copy of the first report that differs in its title alone, so the title has to be part of
    // the comparison along with the two texts.
    UI::MessageBox titled = report;
    titled.title = "a title";
    ui.showMessage(titled);
    // The first report plus three variants, with another informative text, another main text and
    // another title, make 4.
    QCOMPARE(visibleBoxes().size(), 4);
}

void tst_MessageBoxUserInterface::closedBoxCanBeShownAgain()
{
    cMessageBoxUserInterface ui;
    const UI::MessageBox report = nonModal("Filetransfer", "FileTransfer Error(connection Broke)");
    ui.showMessage(report);
    QCOMPARE(visibleBoxes().size(), 1);
    // close() hides the box at once, but its deletion waits for the event loop, which does not run
    // before the next showMessage(). That call meets the old box hidden and not yet deleted, and
    // must not take it for one still on screen.
    visibleBoxes().first()->close();
    QVERIFY(visibleBoxes().isEmpty());

    ui.showMessage(report);
    QCOMPARE(visibleBoxes().size(), 1);
}

void tst_MessageBoxUserInterface::questionIsAskedEvenWhileTheSameQuestionIsOpen()
{
    cMessageBoxUserInterface ui;
    UI::MessageBox question;
    question.icon = UI::Icon::Question;
    question.text = "Incoming FileTransfer";
    question.informativeText = "Do you want to accept it ?\nFileName: a\nFileSize: 1  Bit";
    question.buttons = UI::Yes | UI::No;
    question.defaultButton = UI::Yes;

    // Two context objects tell the equal questions apart; each callback records its own object
    // next to the button it was given.
    QObject first, second;
    QList<std::pair<QObject*, UI::Button>> answers;
    ui.ask(question, &first, [&](UI::Button b) { answers.append({&first, b}); });
    ui.ask(question, &second, [&](UI::Button b) { answers.append({&second, b}); });
    // Unlike showMessage(), ask() must not merge equal boxes, because a merged question would
    // leave one caller without an answer.
    const QList<QMessageBox*> shown = visibleBoxes();
    QCOMPARE(shown.size(), 2);

    // Each box answers for its own offer, never for the other. The one on top (the second)
    // is answered first.
    QMessageBox* top = modalBox();
    QVERIFY(top);
    // visibleBoxes() has no fixed order, so the lower box is found as the one that is not on top.
    QMessageBox* below = shown.at(0) == top ? shown.at(1) : shown.at(0);
    // The two boxes get different buttons, so swapped answers would show up as a No for the first
    // context or a Yes for the second.
    top->button(QMessageBox::No)->click();
    below->button(QMessageBox::Yes)->click();
    QCOMPARE(answers.size(), 2);
    QCOMPARE(answers.at(0).first, &second);
    QCOMPARE(answers.at(0).second, UI::No);
    QCOMPARE(answers.at(1).first, &first);
    QCOMPARE(answers.at(1).second, UI::Yes);
}

void tst_MessageBoxUserInterface::saveDialog_data()
{
    QTest::addColumn<bool>("accept");
    QTest::newRow("file chosen") << true;
    QTest::newRow("cancelled") << false;
}

void tst_MessageBoxUserInterface::saveDialog()
{
    QFETCH(bool, accept);
    TestAppDir dir;
    const QString proposal = dir.file("offered.txt");

    cMessageBoxUserInterface ui;
    QObject context;
    QStringList chosen;
    ui.askSaveFileName("File Save", proposal, &context, [&](const QString& path) { chosen.append(path); });
    QVERIFY(chosen.isEmpty());

    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QString("File Save"));
    QCOMPARE(dialog->parentWidget(), nullptr);
    QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
    QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
    // The line edit with this name belongs to Qt's own file dialog. A platform dialog does not
    // have it, so the proposed name is checked only where it can be read.
    if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
        QCOMPARE(name->text(), QString("offered.txt"));
    // QFileDialog::accept() is protected, so the slot is called by name through the meta-object.
    // On the same thread that is a direct call, and the callback has run when it returns.
    QMetaObject::invokeMethod(dialog, accept ? "accept" : "reject");

    // Cancelling is an answer too: the callback is called exactly once with an empty path, so the
    // caller learns that nothing was chosen.
    QCOMPARE(chosen, QStringList{accept ? proposal : QString()});
    QVERIFY(!QFile::exists(proposal)); // choosing a name writes nothing
}

void tst_MessageBoxUserInterface::saveDialogWhoseContextGoesIsClosedUnanswered()
{
    TestAppDir dir;
    cMessageBoxUserInterface ui;
    auto context = std::make_unique<QObject>();
    bool answered = false;
    ui.askSaveFileName("File Save", dir.file("a.txt"), context.get(), [&](const QString&) { answered = true; });
    QPointer<QWidget> dialog = QApplication::activeModalWidget();
    QVERIFY(dialog);

    context.reset();
    // Accepts a dialog that was deleted as well as one that was just hidden. The QPointer makes
    // the test possible, since a plain pointer could dangle here.
    QTRY_VERIFY(dialog.isNull() || !dialog->isVisible());
    QVERIFY(!answered);
}

void tst_MessageBoxUserInterface::boxesStillOpenGoWithTheSeam()
{
    // These outlive the inner block, so they can be examined after ui's destructor has run, and a
    // late callback would still have a valid flag to write to.
    QObject context;
    bool answered = false;
    QPointer<QWidget> question;
    QPointer<QWidget> notice;
    {
        cMessageBoxUserInterface ui;
        UI::MessageBox box = nonModal("Filetransfer", "done");
        ui.showMessage(box);
        // Taken before ask() opens the second box, so the notice is the one box in the list.
        // value(0) gives null for an empty list, which the QVERIFY below reports.
        notice = visibleBoxes().value(0);
        box.buttons = UI::Yes | UI::No;
        ui.ask(box, &context, [&](UI::Button) { answered = true; });
        question = modalBox();
        QVERIFY(notice && question);
    }
    // Checked without QTRY and with no event loop in between: the destructor has to delete its
    // boxes itself and may not leave them to a deferred deletion.
    QVERIFY(notice.isNull());
    QVERIFY(question.isNull());
    QVERIFY(!answered);
}

// A file name or a bridge value in a box is shown as it is: markup in it must not render,
// nor load an image from a local path.
void tst_MessageBoxUserInterface::peerTextIsNeverMarkup()
{
    cMessageBoxUserInterface ui;
    const QString hostile = QStringLiteral("<b>x</b><img src=\"/dev/zero\">");
    UI::MessageBox box = nonModal(hostile, QStringLiteral("FileName: ") + hostile);
    box.buttons = UI::Yes | UI::No;
    QObject context;
    ui.ask(box, &context, [](UI::Button) {});
    QMessageBox* shown = modalBox();
    QVERIFY(shown);
    QCOMPARE(shown->textFormat(), Qt::PlainText);
    // The informative text has a label of its own, found by the object name Qt gives it.
    // QMessageBox::textFormat() tells only about the main text, so this label's format needs a
    // separate check.
    auto* informative = shown->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    QVERIFY(informative);
    QCOMPARE(informative->textFormat(), Qt::PlainText);
    // The text must arrive whole, neither stripped of its tags nor escaped.
    QCOMPARE(informative->text(), QStringLiteral("FileName: ") + hostile);
}

// Makes a main() that creates the application and runs the slots. The .moc file is included
// because a class with Q_OBJECT defined in a .cpp file needs its generated code in the same
// translation unit.
QTEST_MAIN(tst_MessageBoxUserInterface)
#include "tst_messageboxui.moc"
