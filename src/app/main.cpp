#include "base/AppDirectory.h"
#include "base/QuitRequests.h"
#include "core/cCore.h"
#include "core/cHistorySession.h"
#include "gui/HistoryStart.h"
#include "gui/cMessageBoxUserInterface.h"
#include "gui/form_MainWindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <memory>

// Without a display QApplication aborts, telling the user to reinstall; say what is missing.
static bool haveDisplay(int argc, char* argv[])
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "-platform") == 0 || qstrcmp(argv[i], "--platform") == 0)
            return true;
    return false;
}

// SIGTERM, SIGINT and the end of the desktop session end the application the way its Quit
// does, without its questions (a running transfer is cut): main() returns, and the window
// takes the core along, which saves the contacts, tells the peers, closes every stream and
// the session. The session manager's commit only saves: the logout may still be cancelled.
static void endOnOutsideRequests(QApplication& app, QuitRequests& requests)
{
    QObject::connect(&requests, &QuitRequests::requested, &app, [](const QString& why) {
        if (why.startsWith(QLatin1String("SIG")))
            std::fprintf(stderr, "palaverkit: %s received, ending\n", qPrintable(why));
        QCoreApplication::exit(0);
    });
}

static void endWithTheWindow(QApplication& app, form_MainWindow& window)
{
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window, [&window] {
        if (cCore* core = window.getCore())
            core->saveUserList();
    });
    // exit(), not quit(): a quit event now means the session's end (see QuitRequests).
    QObject::connect(&window, &form_MainWindow::closeAllWindows, &app, [] { QCoreApplication::exit(0); },
                     Qt::QueuedConnection);
}

int main(int argc, char* argv[])
{
    if (!haveDisplay(argc, argv)) {
        std::fputs("palaverkit: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set); "
                   "QT_QPA_PLATFORM=offscreen runs it without a visible window\n",
                   stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QuitRequests quitRequests;
    QApplication::setApplicationName(QStringLiteral("PalaverKit"));
    QApplication::setApplicationVersion(QStringLiteral("0.2.9 Beta"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Instant messenger for the I2P network."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption dirOption(
        QStringLiteral("dir"),
        QStringLiteral("Application directory holding application.ini and users.config "
                       "(default: the directory of the program; for an installed program, the "
                       "per-user data folder)."),
        QStringLiteral("DIR"));
    parser.addOption(dirOption);
    const QCommandLineOption demoOption(
        QStringLiteral("demo"),
        QStringLiteral("Marks this instance as NAME in a demo on the loopback SAM bridge: the window says that "
                       "it is a demo and that nothing is anonymous."),
        QStringLiteral("NAME"));
    parser.addOption(demoOption);
    parser.process(app);

    QString appDirectory;
    if (parser.isSet(dirOption)) {
        const QFileInfo dir(parser.value(dirOption));
        // Refuse rather than create: a mistyped name must not start an empty profile.
        if (!dir.isDir()) {
            std::fprintf(stderr, "palaverkit: the application directory \"%s\" does not exist or is not a directory\n",
                         qPrintable(QDir::toNativeSeparators(parser.value(dirOption))));
            return 2;
        }
        appDirectory = dir.absoluteFilePath();
    } else {
        QString error;
        appDirectory = AppDirectory::resolve(QCoreApplication::applicationDirPath(), &error);
        if (appDirectory.isEmpty()) {
            std::fprintf(stderr, "palaverkit: %s\n", qPrintable(error));
            return 2;
        }
    }

    // The main window decides when the application ends (it may sit in the tray while
    // every other window is closed).
    app.setQuitOnLastWindowClosed(false);
    cMessageBoxUserInterface ui;
    endOnOutsideRequests(app, quitRequests);
    // Declared before the window, so the window (and its core) goes first.
    cHistorySession history(appDirectory, ui);
    std::unique_ptr<form_MainWindow> window;
    // With the history on, the window opens once the unlock dialog is done with.
    startHistory(history, [&] {
        window = std::make_unique<form_MainWindow>(appDirectory, ui);
        window->setHistory(&history);
        endWithTheWindow(app, *window);
        if (parser.isSet(demoOption))
            window->setDemoName(parser.value(demoOption));
        window->show();
    });
    return app.exec();
}
