/*
 * Puts a question between a clicked link and the browser. ask() lets canOpen() decide whether
 * there is an Open button at all, picks the warning by host, and returns while the box is still
 * up; the buttonClicked handler does the rest.
 */
#include "gui/LinkBox.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>

namespace LinkBox {

bool canOpen(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

QMessageBox* ask(QWidget* parent, const QUrl& url)
{
    // Encoded, so look-alike characters and hidden line breaks show as what they are.
    const QString address = QString::fromLatin1(url.toEncoded());
    const bool openable = canOpen(url);

    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setAttribute(Qt::WA_QuitOnClose, false);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Open link?"));
    // Plain text, so nothing in the address is rendered as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(address);
    // The dot and the end position both count: "forum.i2p" matches, "forum.i2p.example" does not.
    const bool insideI2P = url.host().toLower().endsWith(QLatin1String(".i2p"));
    box->setInformativeText(
        !openable ? QStringLiteral("This kind of link is not opened from a chat. You can copy it.")
        : insideI2P
            ? QStringLiteral("This link leads to a site inside I2P. Your browser opens it only if it uses the "
                             "I2P router's HTTP proxy; otherwise it may ask an ordinary name server for it, "
                             "which tells that server which site you want.")
            : QStringLiteral("This link leads out of I2P. Opening it in your browser can reveal who you "
                             "are to whoever runs that site. Open it only if you trust it."));
    QPushButton* open = openable ? box->addButton(QStringLiteral("Open"), QMessageBox::AcceptRole) : nullptr;
    QPushButton* copy = box->addButton(QStringLiteral("Copy link"), QMessageBox::ActionRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Enter and Escape both land on Cancel, so opening takes a deliberate choice.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);

    // Captured by value, because ask() has returned by the time a button is clicked. The open
    // pointer is null when the link cannot be opened.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [url, address, open, copy](QAbstractButton* clicked) {
        if (open && clicked == open)
            QDesktopServices::openUrl(url);
        else if (clicked == copy)
            QGuiApplication::clipboard()->setText(address);
    });
    box->open();
    return box;
}

} // namespace LinkBox
