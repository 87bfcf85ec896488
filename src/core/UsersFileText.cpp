/*
 * Turns the bytes of the contact file into text and back. decode() tries UTF-8 first, then the
 * locale's encoding, then Latin-1, and returns the text with the name of the encoding that worked.
 * The caller keeps that name and hands it to encode(), which replaces it with UTF-8 once the text
 * no longer fits.
 */
#include "core/UsersFileText.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <optional>

#ifdef Q_OS_UNIX
#include <langinfo.h>
#endif

namespace UsersFileText {

namespace {

constexpr char Latin1[] = "ISO-8859-1";

bool isUtf8(const QByteArray& encoding)
{
    const auto known = QStringConverter::encodingForName(encoding.constData());
    return known && *known == QStringConverter::Utf8;
}

// The text, when `encoding` reads every byte of `bytes` and writes the same bytes back.
std::optional<QString> decodeExactly(const QByteArray& bytes, const char* encoding)
{
    QStringDecoder decoder(encoding);
    if (!decoder.isValid())
        return std::nullopt;
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    QStringEncoder encoder(encoding);
    // Reading without an error is not enough: two byte sequences may stand for one character, so
    // only an identical round trip shows that a save gives back the same bytes.
    const QByteArray back = encoder(text);
    if (encoder.hasError() || back != bytes)
        return std::nullopt;
    return text;
}

} // namespace

Decoded decode(const QByteArray& bytes, const QByteArray& localeEncoding)
{
    QStringDecoder utf8(QStringConverter::Utf8);
    // The conversion to QString is what runs the decoder, so hasError() says nothing before this
    // line.
    QString text = utf8(bytes);
    if (!utf8.hasError())
        return {text, Utf8};
    if (!localeEncoding.isEmpty() && !isUtf8(localeEncoding))
        if (auto local = decodeExactly(bytes, localeEncoding.constData()))
            return {*local, localeEncoding};
    return {QString::fromLatin1(bytes), Latin1};
}

QByteArray encode(const QString& text, QByteArray& encoding)
{
    if (!isUtf8(encoding)) {
        QStringEncoder encoder(encoding.constData());
        if (encoder.isValid()) {
            QByteArray bytes = encoder(text);
            if (!encoder.hasError())
                return bytes;
        }
        encoding = Utf8;
    }
    return text.toUtf8();
}

QByteArray localeEncoding()
{
#ifdef Q_OS_UNIX
    return QByteArray(nl_langinfo(CODESET));
#else
    return QByteArray(QStringConverter::nameForEncoding(QStringConverter::System));
#endif
}

} // namespace UsersFileText
