// What one new SAM log line costs while a debug messages window is open: the window redraws
// the whole bounded log on every line. Rows: the dialog's largest bound (99) with short
// control lines, and with 32 KiB lines (SAM 2.0 logs every STREAM SEND and STREAM RECEIVED
// with its payload, so a file transfer fills the log with them).
//
//   bench_debugwindow [QtTest options, e.g. -callgrind]

#include "FakeTransport.h"
#include "FakeUserInterface.h"

#include "core/cCore.h"
#include "gui/form_DebugMessages.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

class bench_DebugWindow : public QObject
{
    Q_OBJECT

private slots:
    void newLine_data();
    void newLine();
};

void bench_DebugWindow::newLine_data()
{
    QTest::addColumn<int>("bound");
    QTest::addColumn<int>("lineBytes");
    QTest::newRow("99 lines of 80 B") << 99 << 80;
    QTest::newRow("99 lines of 32 KiB") << 99 << 32 * 1024;
    QTest::newRow("20 lines of 32 KiB") << 20 << 32 * 1024;
}

void bench_DebugWindow::newLine()
{
    QFETCH(int, bound);
    QFETCH(int, lineBytes);
    QTemporaryDir dir;
    QSettings(dir.filePath("application.ini"), QSettings::IniFormat)
        .setValue("General/Debug_Max_Message_count", bound);
    FakeUserInterface ui;
    auto* bridge = new FakeTransport;
    cCore core(dir.path(), ui, bridge);
    const QString line = QStringLiteral("STREAM SEND ID=1 SIZE=%1\n").arg(lineBytes) + QString(lineBytes, QLatin1Char('x'));
    for (int i = 0; i < bound; ++i)
        emit bridge->debugMessages(line);

    auto* window = new form_DebugMessages(&core);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QBENCHMARK {
        emit bridge->debugMessages(line);
    }
    delete window;
}

QTEST_MAIN(bench_DebugWindow)
#include "bench_debugwindow.moc"
