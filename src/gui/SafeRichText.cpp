#include "gui/SafeRichText.h"

#include <QFile>
#include <QImage>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <vector>

SafeTextDocument::SafeTextDocument(QObject* parent) : QTextDocument(parent) {}

bool SafeTextDocument::isOwnResource(const QUrl& name)
{
    if (name.scheme() == QLatin1String("qrc"))
        return name.host().isEmpty();
    return name.scheme().isEmpty() && name.host().isEmpty() && name.path().startsWith(QLatin1String(":/"));
}

QVariant SafeTextDocument::loadResource(int type, const QUrl& name)
{
    if (!isOwnResource(name))
        return QVariant();
    const QString path = name.scheme().isEmpty() ? name.path() : QLatin1Char(':') + name.path();
    QVariant value;
    if (type == ImageResource) {
        const QImage image(path);
        if (!image.isNull())
            value = image;
    } else {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            value = type == StyleSheetResource ? QVariant(QString::fromUtf8(bytes)) : QVariant(bytes);
        }
    }
    if (value.isValid())
        addResource(type, name, value);
    return value;
}

namespace SafeRichText {
namespace {

// Brings a property that is present and outside [low, high] back to the nearest bound.
// Properties that are absent or within bounds stay untouched.
void clampProperty(QTextFormat& f, int property, qreal low, qreal high)
{
    if (!f.hasProperty(property))
        return;
    const qreal value = f.doubleProperty(property);
    if (value < low)
        f.setProperty(property, low);
    else if (value > high)
        f.setProperty(property, high);
}

void clampIntProperty(QTextFormat& f, int property, int low, int high)
{
    if (!f.hasProperty(property))
        return;
    const int value = f.intProperty(property);
    if (value < low || value > high)
        f.setProperty(property, std::clamp(value, low, high));
}

void clampLengthProperty(QTextFormat& f, int property, qreal limit)
{
    if (!f.hasProperty(property))
        return;
    const QTextLength length = f.lengthProperty(property);
    if (length.type() == QTextLength::FixedLength && length.rawValue() > limit)
        f.setProperty(property, QTextLength(QTextLength::FixedLength, limit));
}

bool isOwnImage(const QString& name)
{
    return name.startsWith(QLatin1String(":/")) ||
           (name.startsWith(QLatin1String("qrc:/")) && SafeTextDocument::isOwnResource(QUrl(name)));
}

void clampImage(QTextImageFormat& image)
{
    if (!isOwnImage(image.name()))
        image.setName(QString()); // the layout would read any other name from the disk itself
    const qreal width = image.hasProperty(QTextFormat::ImageWidth) ? image.width() : 0;
    const qreal height = image.hasProperty(QTextFormat::ImageHeight) ? image.height() : 0;
    const qreal largest = std::max(width, height);
    if (largest <= MaxImageSide)
        return;
    // Keep the proportions the peer asked for.
    const qreal scale = MaxImageSide / largest;
    if (width > 0)
        image.setWidth(std::max(1.0, std::floor(width * scale)));
    if (height > 0)
        image.setHeight(std::max(1.0, std::floor(height * scale)));
}

QTextCharFormat clampedCharFormat(QTextCharFormat f)
{
    clampProperty(f, QTextFormat::FontPointSize, 0, MaxFontPointSize);
    clampIntProperty(f, QTextFormat::FontPixelSize, 0, MaxFontPixelSize);
    if (f.fontLetterSpacingType() == QFont::PercentageSpacing)
        clampProperty(f, QTextFormat::FontLetterSpacing, 0, 300);
    else
        clampProperty(f, QTextFormat::FontLetterSpacing, -20, 20);
    clampProperty(f, QTextFormat::FontWordSpacing, -50, 50);
    clampIntProperty(f, QTextFormat::FontStretch, 1, 400);
    for (int property : {QTextFormat::TableCellTopPadding, QTextFormat::TableCellBottomPadding,
                         QTextFormat::TableCellLeftPadding, QTextFormat::TableCellRightPadding})
        clampProperty(f, property, 0, 50);
    if (f.isImageFormat()) {
        QTextImageFormat image = f.toImageFormat();
        clampImage(image);
        return image;
    }
    return f;
}

QTextBlockFormat clampedBlockFormat(QTextBlockFormat f)
{
    for (int property : {QTextFormat::BlockLeftMargin, QTextFormat::BlockRightMargin, QTextFormat::BlockTopMargin,
                         QTextFormat::BlockBottomMargin, QTextFormat::TextIndent})
        clampProperty(f, property, -MaxSpacing, MaxSpacing);
    clampIntProperty(f, QTextFormat::BlockIndent, 0, 8);
    const bool proportional = f.lineHeightType() == QTextBlockFormat::ProportionalHeight;
    clampProperty(f, QTextFormat::LineHeight, 0, proportional ? 300 : MaxSpacing);
    return f;
}

void clampFrame(QTextFrame* frame)
{
    QTextFrameFormat f = frame->frameFormat();
    const QTextFrameFormat before = f;
    clampProperty(f, QTextFormat::FrameBorder, 0, 10);
    clampProperty(f, QTextFormat::FramePadding, 0, 50);
    for (int property : {QTextFormat::FrameMargin, QTextFormat::FrameTopMargin, QTextFormat::FrameBottomMargin,
                         QTextFormat::FrameLeftMargin, QTextFormat::FrameRightMargin})
        clampProperty(f, property, -MaxSpacing, MaxSpacing);
    clampLengthProperty(f, QTextFormat::FrameWidth, MaxFrameSide);
    clampLengthProperty(f, QTextFormat::FrameHeight, MaxFrameSide);
    if (f.isTableFormat()) {
        clampProperty(f, QTextFormat::TableCellSpacing, 0, 50);
        clampProperty(f, QTextFormat::TableCellPadding, 0, 50);
        QTextTableFormat table = f.toTableFormat();
        QList<QTextLength> columns = table.columnWidthConstraints();
        bool changed = false;
        for (QTextLength& c : columns) {
            if (c.type() == QTextLength::FixedLength && c.rawValue() > MaxFrameSide) {
                c = QTextLength(QTextLength::FixedLength, MaxFrameSide);
                changed = true;
            }
        }
        if (changed) {
            table.setColumnWidthConstraints(columns);
            f = table;
        }
    }
    if (f != before)
        frame->setFrameFormat(f);
    const auto children = frame->childFrames();
    for (QTextFrame* child : children)
        clampFrame(child);
}

// A colspan of 100000 makes a table of 100000 columns, each laid out at least a pixel wide.
void trimTables(QTextFrame* frame)
{
    const auto children = frame->childFrames();
    for (QTextFrame* child : children)
        trimTables(child);
    if (auto* table = qobject_cast<QTextTable*>(frame); table && table->columns() > MaxTableColumns)
        table->removeColumns(MaxTableColumns, table->columns() - MaxTableColumns);
}

} // namespace

void clampFormats(QTextDocument& document)
{
    trimTables(document.rootFrame());

    struct CharChange
    {
        int position;
        int length;
        QTextCharFormat format;
    };
    std::vector<CharChange> charChanges;
    std::vector<std::pair<int, QTextBlockFormat>> blockChanges;

    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat blockFormat = block.blockFormat();
        const QTextBlockFormat clampedBlock = clampedBlockFormat(blockFormat);
        if (clampedBlock != blockFormat)
            blockChanges.emplace_back(block.position(), clampedBlock);
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            const QTextCharFormat clamped = clampedCharFormat(format);
            if (clamped != format)
                charChanges.push_back({fragment.position(), fragment.length(), clamped});
        }
        if (QTextList* list = block.textList()) {
            QTextListFormat listFormat = list->format();
            if (listFormat.indent() > 8) {
                listFormat.setIndent(8);
                list->setFormat(listFormat);
            }
        }
    }

    QTextCursor cursor(&document);
    for (const CharChange& change : charChanges) {
        cursor.setPosition(change.position);
        cursor.setPosition(change.position + change.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(change.format);
    }
    for (const auto& [position, format] : blockChanges) {
        cursor.setPosition(position);
        cursor.setBlockFormat(format);
    }
    clampFrame(document.rootFrame());
}

QTextDocumentFragment fragmentFromHtml(const QString& html)
{
    // Parsed into a document that has no layout yet, so nothing is measured, loaded or
    // drawn before the sizes are clamped.
    SafeTextDocument scratch;
    QTextCursor(&scratch).insertFragment(QTextDocumentFragment::fromHtml(html, &scratch));
    clampFormats(scratch);
    return QTextDocumentFragment(&scratch);
}

} // namespace SafeRichText
