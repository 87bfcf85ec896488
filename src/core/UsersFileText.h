#pragma once

#include <QByteArray>
#include <QString>

// How the bytes of users.config become text and back again.
//
// The file is UTF-8 unless it was written in another encoding. Then it is read in the
// locale's encoding, or as Latin-1 when the locale's encoding cannot read it (a UTF-8 or
// ASCII locale): Latin-1 gives every byte a character, so no name ever turns into
// replacement characters. The file is written back in the encoding it was read in, so a
// load and a save change no byte.
namespace UsersFileText {

struct Decoded
{
    QString text;
    QByteArray encoding; // a name QStringEncoder knows
};

// localeEncoding: the name of the locale's character set, as nl_langinfo(CODESET) gives it.
Decoded decode(const QByteArray& bytes, const QByteArray& localeEncoding);

// text in `encoding`; when that encoding cannot hold every character of it, in UTF-8, and
// `encoding` becomes UTF-8 from then on.
QByteArray encode(const QString& text, QByteArray& encoding);

// The character set of the current locale (LC_CTYPE).
QByteArray localeEncoding();

inline constexpr char Utf8[] = "UTF-8";

} // namespace UsersFileText
