/*
 * Picks the widget style and style sheet by name and installs them on the running application.
 * apply() joins the other functions: a configured style wins, otherwise the running style's class
 * name supplies one, and the sheet follows. It acts on qApp, so a QApplication must exist first.
 */
#include "gui/StartStyle.h"

#include "base/AppConfig.h"

#include <QApplication>
#include <QFile>
#include <QRegularExpression>
#include <QStyle>

namespace StartStyle {

QString styleName(const QString& configuredStyle, const QString& runningStyleClass)
{
    if (!configuredStyle.isEmpty())
        return configuredStyle;
    // Tested before the general pattern, which would also match and give "Mac".
    if (runningStyleClass == QLatin1String("QMacStyle"))
        return QStringLiteral("Macintosh (Aqua)");
    // Anchored, so the whole class name must fit; static, so the pattern is built once.
    static const QRegularExpression qtStyleClass(QRegularExpression::anchoredPattern(QStringLiteral("Q(.*)Style")));
    const QRegularExpressionMatch match = qtStyleClass.match(runningStyleClass);
    return match.hasMatch() ? match.captured(1) : runningStyleClass;
}

QString styleSheet(const QString& appDirectory, const QString& sheetName)
{
    QFile file(appDirectory + QStringLiteral("/qss/") + sheetName + QStringLiteral(".qss"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.readAll());
}

QString runningStyleClass()
{
    const QStyle* style = QApplication::style();
    // While a style sheet is set, Qt wraps the real style in a private one that owns it.
    if (qstrcmp(style->metaObject()->className(), "QStyleSheetStyle") == 0)
        if (const QStyle* wrapped = style->findChild<const QStyle*>(QString(), Qt::FindDirectChildrenOnly))
            style = wrapped;
    return QString::fromLatin1(style->metaObject()->className());
}

void apply(const QString& appDirectory)
{
    const QString configured = AppConfig::readText(appDirectory, AppConfig::General::CurrentStyle);
    const QString name = styleName(configured, runningStyleClass());
    QApplication::setStyle(name);

    const QString sheet = AppConfig::readText(appDirectory, AppConfig::General::CurrentStyleSheet);
    // A sheet that cannot be read arrives as empty text, which clears any sheet set earlier.
    qApp->setStyleSheet(styleSheet(appDirectory, sheet));
}

} // namespace StartStyle
