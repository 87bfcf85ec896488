#include "gui/DesktopNotifier.h"

#include "gui/SafeRichText.h"

#include <QApplication>
#include <QRegularExpression>
#include <QSystemTrayIcon>

TrayNotifier::TrayNotifier(QSystemTrayIcon* tray) : tray(tray) {}

void TrayNotifier::notify(const QString& title, const QString& body)
{
    if (tray && tray->isVisible())
        tray->showMessage(title, body, QSystemTrayIcon::Information, ShownMs);
}

void TrayNotifier::alert(QWidget* window)
{
    QApplication::alert(window);
}

namespace NotificationText {

QString shortened(const QString& text, int max)
{
    QString line = text.simplified();
    if (line.size() > max)
        line = line.left(max - 1) + QChar(0x2026);
    return line;
}

QString firstLineOf(const QString& html, int max)
{
    // Through the bounded parser: a peer's markup may be made to cost, or to name files.
    QString plain = SafeRichText::fragmentFromHtml(html).toPlainText();
    // Where an image stood; a notification shows no images.
    plain.remove(QChar::ObjectReplacementCharacter);
    const QStringList lines = plain.split(QRegularExpression(QStringLiteral("[\\n\\x{2028}\\x{2029}]")),
                                          Qt::SkipEmptyParts);
    for (const QString& line : lines)
        if (!line.trimmed().isEmpty())
            return shortened(line, max);
    return QString();
}

} // namespace NotificationText
