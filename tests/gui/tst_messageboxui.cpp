#include "gui/cMessageBoxUserInterface.h"

#include "TestAppDir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

using UI = cUserInterface;
Q_DECLARE_METATYPE(UI::Icon)
Q_DECLARE_METATYPE(UI::Button)
Q_DECLARE_METATYPE(UI::Buttons)
Q_DECLARE_METATYPE(QMessageBox::Icon)

namespace {

// Parent of the running watchers, so a test can stop those that saw nothing.
QObject& watchers()
{
    static QObject parent;
    return parent;
}

// Runs `handle` on the first modal window that shows up, from inside its nested loop.
// Gives up (and closes whatever is modal) after a few seconds so a test never hangs.
void whenModalShows(std::function<void(QWidget*)> handle)
{
    auto* poll = new QTimer(&watchers());
    auto waited = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, waited, handle] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal && ++*waited < 300)
            return;
        poll->stop();
        poll->deleteLater();
        if (modal)
            handle(modal);
    });
    poll->start(10);
}

QList<QMessageBox*> visibleBoxes()
{
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            boxes.append(box);
    return boxes;
}

UI::MessageBox nonModal(const QString& text, const QString& informative)
{
    UI::MessageBox box;
    box.icon = UI::Icon::Warning;
    box.text = text;
    box.informativeText = informative;
    return box;
}

} // namespace

class tst_MessageBoxUserInterface : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void modalBoxShowsWhatWasAskedAndReturnsTheAnswer_data();
    void modalBoxShowsWhatWasAskedAndReturnsTheAnswer();
    void nonModalBoxIsParentlessAndReturnsAtOnce();
    void identicalNonModalBoxIsNotOpenedTwice();
    void closedBoxCanBeShownAgain();
    void singleButtonModalBoxIdenticalToAnOpenOneIsNotStacked();
    void questionIsAskedEvenWhileTheSameQuestionIsOpen();
    void saveDialog_data();
    void saveDialog();
};

void tst_MessageBoxUserInterface::cleanup()
{
    qDeleteAll(watchers().findChildren<QTimer*>());
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w))
            delete w;
}

void tst_MessageBoxUserInterface::modalBoxShowsWhatWasAskedAndReturnsTheAnswer_data()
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
    QTest::newRow("question escaped means No")
        << UI::Icon::Question << QString() << "Incoming FileTransfer" << "Do you want to accept it ?"
        << UI::Buttons(UI::Yes | UI::No) << UI::Yes << UI::NoButton << QMessageBox::Question
        << QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No) << QMessageBox::Yes << UI::No;
    QTest::newRow("analyser warning")
        << UI::Icon::Warning << QString() << "I2PSamMessageAnalyser" << "cant parse value: x\n"
        << UI::Buttons(UI::Ok) << UI::Ok << UI::Ok << QMessageBox::Warning
        << QMessageBox::StandardButtons(QMessageBox::Ok) << QMessageBox::Ok << UI::Ok;
    QTest::newRow("critical escaped")
        << UI::Icon::Critical << "PalaverKit" << "cCore(addNewFileRecive)"
        << "Error convert QString to Quint64\nValue: x\nFilerecive aborted" << UI::Buttons(UI::Ok) << UI::Ok
        << UI::NoButton << QMessageBox::Critical << QMessageBox::StandardButtons(QMessageBox::Ok)
        << QMessageBox::Ok << UI::Ok;
    QTest::newRow("information with Close")
        << UI::Icon::Information << QString() << "The Destination is in the clipboard" << QString()
        << UI::Buttons(UI::Close) << UI::Close << UI::Close << QMessageBox::Information
        << QMessageBox::StandardButtons(QMessageBox::Close) << QMessageBox::Close << UI::Close;
    QTest::newRow("no icon, default not among the buttons")
        << UI::Icon::NoIcon << QString() << "t" << "i" << UI::Buttons(UI::Yes | UI::No) << UI::Ok << UI::Yes
        << QMessageBox::NoIcon << QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No)
        << QMessageBox::NoButton << UI::Yes;
}

void tst_MessageBoxUserInterface::modalBoxShowsWhatWasAskedAndReturnsTheAnswer()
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

    struct Seen
    {
        bool isBox = false;
        bool parentless = false;
        QMessageBox::Icon icon{};
        QString title, text, informative;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton{};
    } seen;

    whenModalShows([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        seen.isBox = box != nullptr;
        if (!box) {
            modal->close();
            return;
        }
        seen.parentless = box->parentWidget() == nullptr;
        seen.icon = box->icon();
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.informative = box->informativeText();
        seen.buttons = box->standardButtons();
        seen.defaultButton =
            box->defaultButton() ? box->standardButton(static_cast<QAbstractButton*>(box->defaultButton()))
                                 : QMessageBox::NoButton;
        const QMessageBox::StandardButton toClick = click == UI::Ok      ? QMessageBox::Ok
                                                    : click == UI::Close ? QMessageBox::Close
                                                    : click == UI::Yes   ? QMessageBox::Yes
                                                    : click == UI::No    ? QMessageBox::No
                                                                         : QMessageBox::NoButton;
        if (toClick != QMessageBox::NoButton)
            box->button(toClick)->click();
        else
            QTest::keyClick(box, Qt::Key_Escape);
    });

    cMessageBoxUserInterface ui;
    UI::MessageBox box;
    box.icon = icon;
    box.title = title;
    box.text = text;
    box.informativeText = informative;
    box.buttons = buttons;
    box.defaultButton = defaultButton;
    box.waitForAnswer = true;
    const UI::Button result = ui.showMessage(box);

    QVERIFY(seen.isBox);
    QVERIFY(seen.parentless);
    QCOMPARE(seen.icon, qtIcon);
    QCOMPARE(seen.title, title);
    QCOMPARE(seen.text, text);
    QCOMPARE(seen.informative, informative);
    QCOMPARE(seen.buttons, qtButtons);
    QCOMPARE(seen.defaultButton, qtDefault);
    QCOMPARE(result, answer);
    QVERIFY(visibleBoxes().isEmpty());
}

void tst_MessageBoxUserInterface::nonModalBoxIsParentlessAndReturnsAtOnce()
{
    cMessageBoxUserInterface ui;
    UI::MessageBox box;
    box.icon = UI::Icon::Information;
    box.text = "Filetransfer";
    box.informativeText = "Filetransfer Finished (OK)";

    QCOMPARE(ui.showMessage(box), UI::NoButton);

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
    QCOMPARE(shown->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(shown->defaultButton());
    QCOMPARE(shown->standardButton(static_cast<QAbstractButton*>(shown->defaultButton())), QMessageBox::Ok);

    // Closing deletes it.
    QPointer<QMessageBox> guard(shown);
    shown->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(guard.isNull());
}

void tst_MessageBoxUserInterface::identicalNonModalBoxIsNotOpenedTwice()
{
    cMessageBoxUserInterface ui;
    const UI::MessageBox report = nonModal("cProtocol(inputKnown)", "Unknown USERSTATE");

    for (int i = 0; i < 100; ++i)
        QCOMPARE(ui.showMessage(report), UI::NoButton);
    QCOMPARE(visibleBoxes().size(), 1);

    // A box that differs in any text is a different report.
    ui.showMessage(nonModal("cProtocol(inputKnown)", "something else"));
    ui.showMessage(nonModal("cCore(setOnlineStatus)", "Unknown USERSTATE"));
    UI::MessageBox titled = report;
    titled.title = "a title";
    ui.showMessage(titled);
    QCOMPARE(visibleBoxes().size(), 4);
}

void tst_MessageBoxUserInterface::closedBoxCanBeShownAgain()
{
    cMessageBoxUserInterface ui;
    const UI::MessageBox report = nonModal("Filetransfer", "FileTransfer Error(connection Broke)");
    ui.showMessage(report);
    QCOMPARE(visibleBoxes().size(), 1);
    visibleBoxes().first()->close();
    QVERIFY(visibleBoxes().isEmpty());

    ui.showMessage(report);
    QCOMPARE(visibleBoxes().size(), 1);
}

void tst_MessageBoxUserInterface::singleButtonModalBoxIdenticalToAnOpenOneIsNotStacked()
{
    cMessageBoxUserInterface ui;
    UI::MessageBox report = nonModal("cPacketManager (3)", "cant parse PacketLength\nHexValue: zzzz");
    ui.showMessage(report);

    bool modalAppeared = false;
    whenModalShows([&](QWidget* modal) {
        modalAppeared = true;
        modal->close();
    });
    report.waitForAnswer = true;
    QCOMPARE(ui.showMessage(report), UI::Ok);
    QVERIFY(!modalAppeared);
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
    question.waitForAnswer = true;

    UI::Button inner = UI::NoButton;
    int asked = 0;
    // While the first question waits, the same offer arrives again: it must be asked too,
    // never answered for the user.
    whenModalShows([&](QWidget* first) {
        ++asked;
        whenModalShows([&](QWidget* second) {
            ++asked;
            qobject_cast<QMessageBox*>(second)->button(QMessageBox::No)->click();
        });
        inner = ui.showMessage(question);
        qobject_cast<QMessageBox*>(first)->button(QMessageBox::Yes)->click();
    });
    QCOMPARE(ui.showMessage(question), UI::Yes);
    QCOMPARE(asked, 2);
    QCOMPARE(inner, UI::No);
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

    QString caption;
    bool parentless = false;
    QString proposedName;
    whenModalShows([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        caption = dialog->windowTitle();
        parentless = dialog->parentWidget() == nullptr;
        if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
            proposedName = name->text();
        QMetaObject::invokeMethod(dialog, accept ? "accept" : "reject");
    });

    cMessageBoxUserInterface ui;
    const QString chosen = ui.askSaveFileName("File Save", proposal);

    QCOMPARE(caption, QString("File Save"));
    QVERIFY(parentless);
    QCOMPARE(proposedName, QString("offered.txt"));
    QCOMPARE(chosen, accept ? proposal : QString());
    QVERIFY(!QFile::exists(proposal)); // choosing a name writes nothing
}

QTEST_MAIN(tst_MessageBoxUserInterface)
#include "tst_messageboxui.moc"
