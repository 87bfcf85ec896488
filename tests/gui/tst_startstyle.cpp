/*
 * Checks how a style name and a style sheet are chosen from settings, first through the separate
 * lookups and then through apply(), which reads a settings directory and changes the running
 * application. Each test is driven by a table of rows. The style and sheet belong to the whole
 * process, so cleanup() puts them back between rows.
 */
#include "gui/StartStyle.h"

#include "TestAppDir.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QtTest>

class tst_StartStyle : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void styleName_data();
    void styleName();
    void styleSheet_data();
    void styleSheet();
    void applySetsStyleAndSheet_data();
    void applySetsStyleAndSheet();
};

// Qt Test calls this after every row; without it, the "Windows" set by one row would still be
// running in a later row that expects QFusionStyle.
void tst_StartStyle::cleanup()
{
    qApp->setStyleSheet(QString());
    QApplication::setStyle(QStringLiteral("Fusion"));
}

void tst_StartStyle::styleName_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("runningClass");
    QTest::addColumn<QString>("name");

    // A configured name wins over the running class and is returned as it stands, even if no such
    // style exists.
    QTest::newRow("configured wins") << "Windows" << "QFusionStyle" << "Windows";
    QTest::newRow("configured unknown kept") << "NoSuchStyle" << "QFusionStyle" << "NoSuchStyle";
    // A special case: cutting off "Q" and "Style" would give just "Mac".
    QTest::newRow("mac") << "" << "QMacStyle" << "Macintosh (Aqua)";
    // With nothing configured, the name is what stands between a leading "Q" and a trailing
    // "Style", here "WindowsXP".
    QTest::newRow("windows xp") << "" << "QWindowsXPStyle" << "WindowsXP";
    QTest::newRow("fusion") << "" << "QFusionStyle" << "Fusion";
    QTest::newRow("nothing between") << "" << "QStyle" << "";
    // Both ends must match, including case, or the class name comes back unchanged.
    QTest::newRow("prefix before Q") << "" << "XQFooStyle" << "XQFooStyle";
    QTest::newRow("suffix after Style") << "" << "QFooStyleX" << "QFooStyleX";
    QTest::newRow("case matters") << "" << "qfusionstyle" << "qfusionstyle";
    // Only the last "Style" is cut off, which leaves "Style"; a match ending at the first one
    // would leave nothing.
    QTest::newRow("greedy capture") << "" << "QStyleStyle" << "Style";
    QTest::newRow("not a Qt class") << "" << "Breeze::Style" << "Breeze::Style";
}

void tst_StartStyle::styleName()
{
    QFETCH(QString, configured);
    QFETCH(QString, runningClass);
    QFETCH(QString, name);
    QCOMPARE(StartStyle::styleName(configured, runningClass), name);
}

void tst_StartStyle::styleSheet_data()
{
    QTest::addColumn<QString>("fileName"); // written into qss/, "" for none
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("sheetName");
    QTest::addColumn<QString>("sheet");

    // A lone \xe9 is é in Latin-1 but invalid in UTF-8, so this row fails if the file is decoded
    // as UTF-8.
    const QByteArray latin1("QListWidget { color: #e9e9e9; } /* caf\xe9 */");
    QTest::newRow("named file, Latin-1") << "Dark.qss" << latin1 << "Dark" << QString::fromLatin1(latin1);
    QTest::newRow("missing file") << "" << QByteArray() << "Dark" << QString();
    // "Default" needs no file, but the next row shows that a file of that name is still used.
    QTest::newRow("Default without file") << "" << QByteArray() << "Default" << QString();
    QTest::newRow("Default with a file") << "Default.qss" << QByteArray("QWidget{}") << "Default" << "QWidget{}";
    QTest::newRow("other file only") << "Light.qss" << QByteArray("QWidget{}") << "Dark" << QString();
    QTest::newRow("empty name") << "" << QByteArray() << "" << QString();
}

void tst_StartStyle::styleSheet()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, content);
    QFETCH(QString, sheetName);
    QFETCH(QString, sheet);

    TestAppDir dir;
    // Created for rows without a file too, so they test a missing sheet and not a missing folder.
    QDir(dir.path()).mkdir("qss");
    if (!fileName.isEmpty())
        dir.writeFile("qss/" + fileName, content);
    QCOMPARE(StartStyle::styleSheet(dir.path(), sheetName), sheet);
}

void tst_StartStyle::applySetsStyleAndSheet_data()
{
    QTest::addColumn<QVariant>("style");      // invalid: key not written
    QTest::addColumn<QVariant>("sheetName");  // invalid: key not written
    QTest::addColumn<QString>("styleClass");
    QTest::addColumn<QString>("sheet");

    QTest::newRow("no file: running style, no sheet") << QVariant() << QVariant() << "QFusionStyle" << "";
    QTest::newRow("configured style") << QVariant("Windows") << QVariant() << "QWindowsStyle" << "";
    // The style left by cleanup() must survive a name that Qt cannot create.
    QTest::newRow("unknown style changes nothing") << QVariant("NoSuchStyle") << QVariant() << "QFusionStyle" << "";
    QTest::newRow("sheet from qss folder") << QVariant() << QVariant("Dark") << "QFusionStyle" << "QWidget { }";
    QTest::newRow("missing sheet") << QVariant("Windows") << QVariant("Gone") << "QWindowsStyle" << "";
}

void tst_StartStyle::applySetsStyleAndSheet()
{
    QFETCH(QVariant, style);
    QFETCH(QVariant, sheetName);
    QFETCH(QString, styleClass);
    QFETCH(QString, sheet);
    // The expected class names hold only where Qt offers both styles, which depends on platform
    // and build.
    if (!QStyleFactory::keys().contains("Windows") || !QStyleFactory::keys().contains("Fusion"))
        QSKIP("needs the Windows and Fusion styles");

    TestAppDir dir;
    QDir(dir.path()).mkdir("qss");
    dir.writeFile("qss/Dark.qss", "QWidget { }");
    // Skipping the write leaves the key absent, which is a different case from an empty value.
    if (style.isValid())
        dir.setValue("General/current_Style", style);
    if (sheetName.isValid())
        dir.setValue("General/current_Style_sheet", sheetName);
    qApp->setStyleSheet("QLabel { color: red; }"); // must be replaced, even by nothing

    StartStyle::apply(dir.path());

    // Qt wraps the application style in a proxy while a sheet is set, yet the "Dark" row expects
    // QFusionStyle, so the class reported must be that of the style underneath.
    QCOMPARE(StartStyle::runningStyleClass(), styleClass);
    QCOMPARE(qApp->styleSheet(), sheet);
}

// Creates the QApplication that qApp and the style calls rely on.
QTEST_MAIN(tst_StartStyle)
#include "tst_startstyle.moc"
