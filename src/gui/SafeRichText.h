#pragma once

#include <QTextDocument>
#include <QTextDocumentFragment>

// Rich text that a peer wrote (chat messages) may name any file, device or address as an
// image, a style sheet or a background, and may ask for absurd sizes. Shown as it is, it
// would make the view read /dev/zero or a FIFO, probe the disk, or lay out a 100000 pt font.

// A document that loads nothing but the application's own resources (":/..." or "qrc:/...");
// every other name, local or remote, data: URLs included, yields nothing.
class SafeTextDocument : public QTextDocument
{
    Q_OBJECT

public:
    explicit SafeTextDocument(QObject* parent = nullptr);

    static bool isOwnResource(const QUrl& name);

protected:
    QVariant loadResource(int type, const QUrl& name) override;
};

namespace SafeRichText {

// Sizes beyond these are brought back to them; ordinary formatting is left alone.
constexpr qreal MaxFontPointSize = 48;
constexpr int MaxFontPixelSize = 64;
constexpr qreal MaxImageSide = 512;
constexpr qreal MaxSpacing = 200;
constexpr qreal MaxFrameSide = 2000;
constexpr int MaxTableColumns = 64;

// Parses html without loading anything, drops every image that is not one of our own
// resources (the layout would otherwise read the file itself), clamps font, image,
// spacing and frame sizes and cuts tables to MaxTableColumns columns. The result is safe to insert into any document.
QTextDocumentFragment fragmentFromHtml(const QString& html);

// The same clamping applied to a document in place (used by fragmentFromHtml).
void clampFormats(QTextDocument& document);

} // namespace SafeRichText
