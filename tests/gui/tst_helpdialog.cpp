/*
 * Checks the About dialog: its form, the about.html it loads and where it opens. The dialog takes
 * a folder, a version and a protocol version, reads the folder's about.html once while opening,
 * and puts the two versions in place of the placeholders. When that file is missing, is not a
 * regular file or is too large, the text shipped with the program is shown instead. Most tests
 * write a file into a temporary folder, open a Dialog on it and compare the plain text of the
 * "about" browser.
 */
#include "GuiFixture.h"

#include "gui/form_HelpDialog.h"

#include <QPointer>
#include <QtTest>
#include <QtWidgets>

#include <sys/stat.h>

namespace {

struct Dialog
{
    // Guarded so that the destructor does not delete the form a second time if something else has
    // already done so.
    QPointer<form_HelpDialog> dialog;

    // The default version and protocol are the values the expected texts are written for, such as
    // "0.2.9 Beta", so most tests pass a folder alone.
    Dialog(const QString& appDirectory, const QString& version = QStringLiteral("0.2.9 Beta"),
           const QString& protocol = QStringLiteral("0.2"))
        : dialog(new form_HelpDialog(appDirectory, version, protocol))
    {
        dialog->show();
    }
    ~Dialog() { delete dialog.data(); }

    QString about() const { return dialog->findChild<QTextBrowser*>("about")->toPlainText(); }
};

// The about text the program ships, as the dialog shows it.
QString shippedText()
{
    // Opens a dialog on the build's own folder. The comparisons thus follow the text as it is
    // built, placeholders already filled in, and need no copy of it here.
    Dialog shipped(QStringLiteral(PK_BUILD_APPDIR));
    return shipped.about();
}

} // namespace

// Each test makes its own folder and dialogs, so no cleanup slot is needed between them.
class tst_HelpDialog : public QObject
{
    Q_OBJECT

private slots:
    void form();
    void placeholders_data();
    void placeholders();
    void withoutAUsableFileTheShippedTextShows_data();
    void withoutAUsableFileTheShippedTextShows();
    void readAnewAtEachOpening();
    void shippedAboutText();
    void opensOverTheMainWindow();
};

void tst_HelpDialog::form()
{
    TestAppDir dir;
    Dialog d(dir.path());
    QCOMPARE(d.dialog->size(), QSize(501, 328));
    QCOMPARE(d.dialog->font().family(), QStringLiteral("Arial"));
    QCOMPARE(d.dialog->font().pointSize(), 8);
    QCOMPARE(d.dialog->contextMenuPolicy(), Qt::NoContextMenu);
    QCOMPARE(d.dialog->palette().color(QPalette::Active, QPalette::Base), QColor(Qt::white));
    QCOMPARE(d.dialog->palette().color(QPalette::Active, QPalette::Highlight), QColor(0, 0, 128));
    // Catches a missing image resource, which would leave the label blank without any error.
    QVERIFY(!d.dialog->findChild<QLabel*>("label")->pixmap().isNull());
    QCOMPARE(d.dialog->findChild<QLabel*>("label_2")->text(), QStringLiteral("About Palaver Kit"));

    auto* tabs = d.dialog->findChild<QTabWidget*>("tabWidget");
    QCOMPARE(tabs->count(), 3);
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(tabs->tabText(0), QStringLiteral("About"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("Authors"));
    QCOMPARE(tabs->tabText(2), QStringLiteral("Thanks to"));
    for (const char* name : {"authors", "thanks"}) {
        auto* editor = d.dialog->findChild<QTextEdit*>(name);
        QVERIFY(editor->isReadOnly());
        QVERIFY(!editor->acceptRichText());
        QCOMPARE(editor->lineWrapMode(), QTextEdit::NoWrap);
        QVERIFY(editor->toPlainText().isEmpty());
    }
    QVERIFY(d.dialog->findChild<QTextBrowser*>("about")->openExternalLinks());
}

void tst_HelpDialog::placeholders_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("shown");

    QTest::newRow("version twice") << QByteArray("<p>[APPVERSIONSTRING] and [APPVERSIONSTRING]</p>") << "0.2.9 Beta"
                                   << "0.2.9 Beta and 0.2.9 Beta";
    QTest::newRow("protocol") << QByteArray("<p>protocol [PROTOCOLVERSIONSTRING]</p>") << "0.2.9 Beta"
                              << "protocol 0.2";
    QTest::newRow("other letter case left") << QByteArray("<p>[appversionstring] [Protocolversionstring]</p>")
                                            << "0.2.9 Beta" << "[appversionstring] [Protocolversionstring]";
    // Shows the order of the two replacements. The version text itself contains the protocol
    // placeholder, and since that one is replaced second, "v[PROTOCOLVERSIONSTRING]" ends as
    // "v0.2".
    QTest::newRow("version first, then protocol") << QByteArray("<p>[APPVERSIONSTRING]</p>")
                                                  << "v[PROTOCOLVERSIONSTRING]" << "v0.2";
    QTest::newRow("plain text shown as it is") << QByteArray("no markup [APPVERSIONSTRING]") << "1"
                                               << "no markup 1";
    // The literal is split before the "e" because a hex escape takes in each hex digit that
    // follows, and "e" is one.
    QTest::newRow("UTF-8") << QByteArray("<p>Gr\xc3\xbc\xc3\x9f""e</p>") << "1" << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f""e");
    // An empty file still counts as present: the dialog shows nothing and does not fall back to
    // the shipped text.
    QTest::newRow("an empty file is the folder's own") << QByteArray() << "1" << QString();
}

void tst_HelpDialog::placeholders()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, version);
    QFETCH(QString, shown);
    TestAppDir dir;
    dir.writeFile("about.html", file);
    Dialog d(dir.path(), version);
    QCOMPARE(d.about(), shown);
}

void tst_HelpDialog::withoutAUsableFileTheShippedTextShows_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing (every --dir folder)") << "missing";
    QTest::newRow("a folder") << "folder";
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("too large") << "large";
}

void tst_HelpDialog::withoutAUsableFileTheShippedTextShows()
{
    QFETCH(QString, kind);
    // Read before the clock starts, so opening this extra dialog is not counted in the time
    // measured below.
    const QString shipped = shippedText();
    QVERIFY(shipped.contains("PalaverKit 0.2.9 Beta"));

    TestAppDir dir;
    const QString path = dir.file("about.html");
    if (kind == "folder")
        QVERIFY(QDir(dir.path()).mkdir("about.html"));
    // Nobody writes to this FIFO, so a plain open for reading would wait without end. The dialog
    // has to see what kind of file it is before it reads.
    if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    // One byte over the limit is the smallest file that must be refused.
    if (kind == "large")
        dir.writeFile("about.html", QByteArray(form_HelpDialog::MaxAboutFileSize + 1, 'x'));

    QElapsedTimer opening;
    opening.start();
    Dialog d(dir.path());
    QVERIFY(opening.elapsed() < 5000); // a FIFO must not block the opening
    QVERIFY(d.dialog->isVisible());
    QCOMPARE(d.about(), shipped);
    // Nothing is written into the folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             kind == "missing" ? QStringList() : QStringList{"about.html"});
}

void tst_HelpDialog::readAnewAtEachOpening()
{
    TestAppDir dir;
    dir.writeFile("about.html", "<p>first [APPVERSIONSTRING]</p>");
    Dialog first(dir.path());
    // The first dialog is still open when the file changes. It must keep "first", while the second
    // one, opened afterwards, reads the new text.
    dir.writeFile("about.html", "<p>second [APPVERSIONSTRING]</p>");
    Dialog second(dir.path());
    QCOMPARE(first.about(), QStringLiteral("first 0.2.9 Beta"));
    QCOMPARE(second.about(), QStringLiteral("second 0.2.9 Beta"));
    QFile::remove(dir.file("about.html"));
    Dialog third(dir.path());
    QCOMPARE(third.about(), shippedText());
}

void tst_HelpDialog::shippedAboutText()
{
    const QString buildAppDir = QStringLiteral(PK_BUILD_APPDIR);
    QFile file(buildAppDir + "/about.html");
    QVERIFY2(file.open(QIODevice::ReadOnly), "about.html must be copied beside the built program");
    const QByteArray raw = file.readAll();
    // Looks at the raw file first: without both placeholders in it, the version checks below could
    // pass on text typed in by hand and go out of date.
    QVERIFY(raw.contains("[APPVERSIONSTRING]"));
    QVERIFY(raw.contains("[PROTOCOLVERSIONSTRING]"));

    Dialog d(buildAppDir);
    const QString text = d.about();
    QVERIFY(text.contains("PalaverKit 0.2.9 Beta"));
    QVERIFY(text.contains("protocol version 0.2."));
    // With each placeholder replaced, no square bracket is left in the shown text.
    QVERIFY(!text.contains('['));
    for (const char* says : {"I2P router", "no anonymity", "GNU General Public License"})
        QVERIFY2(text.contains(QLatin1String(says)), says);
}

void tst_HelpDialog::opensOverTheMainWindow()
{
    MainWindowFixture f;
    f.window->move(150, 100);
    f.window->resize(700, 500);
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    // Goes through the tool bar action, found by its text, so the wiring from button to dialog is
    // tested too.
    for (QAction* action : f.window->findChild<QToolBar*>("toolBar")->actions())
        if (action->text() == QLatin1String("About"))
            action->trigger();
    const auto open = openWindows<form_HelpDialog>();
    QCOMPARE(open.size(), 1);
    form_HelpDialog* dialog = open.first();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // The dialog has the main window as parent and still must be a window of its own, not a widget
    // drawn inside it.
    QVERIFY(dialog->isWindow());
    QCOMPARE(dialog->parentWidget(), f.window.get());
    // Compares the centre only, so the dialog may stick out at the edges. The main window was
    // moved and sized beforehand to make the place predictable.
    QVERIFY2(f.window->frameGeometry().contains(dialog->frameGeometry().center()), "not over the main window");
    // The main window's folder has no about.html: the shipped text shows.
    QCOMPARE(dialog->findChild<QTextBrowser*>("about")->toPlainText(), shippedText());
    emit f.window->closeAllWindows();
    // Checked directly after the signal, with no event processing between, so the closing has to
    // happen inside it.
    QVERIFY(openWindows<form_HelpDialog>().isEmpty());
}

QTEST_MAIN(tst_HelpDialog)
#include "tst_helpdialog.moc"
