/*
 * Turns a command line into a Command and makes or checks the Base64 keys that such commands
 * carry. Lines are cut at blanks outside quotes, then into key and value at the first "=". Key
 * material is built and measured as raw bytes, with the two I2P letters swapped for the standard
 * ones around each decode and back after each encode. What the two generators make passes the
 * matching checks here, because both sides count on the same 387-byte head and 276-byte private
 * tail.
 */
#include "SamLoopbackWire.h"

#include <QList>

namespace SamLoopbackWire {

namespace {

// Quotes stay in the token and only switch blank-splitting off, so A="x y" B gives A="x y" and B.
// An unclosed quote runs to the end of the line.
QList<QByteArray> splitTokens(const QByteArray& line)
{
    QList<QByteArray> tokens;
    QByteArray current;
    bool inQuotes = false;
    for (char c : line) {
        if (c == '"')
            inQuotes = !inQuotes;
        if (!inQuotes && (c == ' ' || c == '\t')) {
            if (!current.isEmpty())
                tokens.append(current);
            current.clear();
            continue;
        }
        current.append(c);
    }
    if (!current.isEmpty())
        tokens.append(current);
    return tokens;
}

QByteArray toStandardBase64(QByteArray text)
{
    text.replace('-', '+');
    text.replace('~', '/');
    return text;
}

}  // namespace

Command parseCommand(QByteArray line)
{
    if (line.endsWith('\r'))
        line.chop(1);
    const QList<QByteArray> tokens = splitTokens(line);
    Command cmd;
    if (!tokens.isEmpty())
        cmd.domain = tokens.at(0).toUpper();
    if (tokens.size() > 1)
        cmd.opcode = tokens.at(1).toUpper();
    for (qsizetype i = 2; i < tokens.size(); ++i) {
        const qsizetype eq = tokens.at(i).indexOf('=');
        // Skips a token with no "=" (-1) and one with an empty key (0). Only the first "=" splits,
        // so Base64 padding stays in the value.
        if (eq <= 0)
            continue;
        QByteArray value = tokens.at(i).mid(eq + 1);
        value.replace('"', QByteArray());
        // A repeated key keeps its last value.
        cmd.args.insert(tokens.at(i).left(eq), value);
    }
    return cmd;
}

bool isBlank(const QByteArray& line)
{
    for (char c : line) {
        if (c != ' ' && c != '\t' && c != '\r')
            return false;
    }
    return true;
}

QByteArray quoted(const QByteArray& value)
{
    if (value.isEmpty())
        return "\"\"";
    if (!value.contains(' ') && !value.contains('\t'))
        return value;
    QByteArray inner = value;
    inner.replace('"', QByteArray());
    return '"' + inner + '"';
}

bool parseInt(const QByteArray& text, qint64* out)
{
    // Twenty characters hold a sign and the 19 digits of the largest qint64; longer text, even
    // zero-padded, is refused.
    if (text.isEmpty() || text.size() > 20)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        const bool sign = (i == 0 && (c == '-' || c == '+') && text.size() > 1);
        if (!sign && (c < '0' || c > '9'))
            return false;
    }
    // Twenty digits can still overflow, which only the conversion notices.
    bool ok = false;
    *out = text.toLongLong(&ok);
    return ok;
}

QByteArray newDestination(QRandomGenerator* random)
{
    QByteArray raw(384, Qt::Uninitialized);
    for (char& c : raw)
        c = char(random->bounded(256));
    // Makes 387 bytes, a multiple of three, so the Base64 has no "=" padding.
    raw.append(3, '\0');  // null certificate: type 0, length 0
    QByteArray text = raw.toBase64();
    text.replace('+', '-');
    text.replace('/', '~');
    return text;
}

namespace {

constexpr int kPrivatePartSize = 276;

QByteArray toI2pBase64(const QByteArray& raw)
{
    QByteArray text = raw.toBase64();
    text.replace('+', '-');
    text.replace('/', '~');
    return text;
}

}  // namespace

QByteArray newPrivateKey(QRandomGenerator* random)
{
    const QByteArray destination = newDestination(random);
    QByteArray raw = QByteArray::fromBase64(toStandardBase64(destination));
    for (int i = 0; i < kPrivatePartSize; ++i)
        raw.append(char(random->bounded(256)));
    return toI2pBase64(raw);
}

QByteArray publicOf(const QByteArray& privateKey)
{
    for (char c : privateKey) {
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '~' || c == '=';
        // Refuses "+" and "/" here, since after the letter swap they would decode like "-" and
        // "~".
        if (!alpha)
            return QByteArray();
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(toStandardBase64(privateKey), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() < 387)
        return QByteArray();
    const QByteArray& raw = decoded.decoded;
    // Big-endian length of the certificate. With length 4 the key must be 387 + 4 + 276 = 667
    // bytes, and the first 391 are the destination.
    const int certLength = (uchar(raw.at(385)) << 8) | uchar(raw.at(386));
    if (raw.size() != 387 + certLength + kPrivatePartSize)
        return QByteArray();
    const QByteArray destination = toI2pBase64(raw.left(387 + certLength));
    return isValidDestination(destination) ? destination : QByteArray();
}

bool isValidDestination(const QByteArray& text)
{
    if (text.size() < 516 || text.size() % 4 != 0)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '~';
        // Padding may stand only in the last two places.
        const bool padding = (c == '=' && i >= text.size() - 2);
        if (!alpha && !padding)
            return false;
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(toStandardBase64(text), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() < 387)
        return false;
    const QByteArray& raw = decoded.decoded;
    const int certLength = (uchar(raw.at(385)) << 8) | uchar(raw.at(386));
    return raw.size() == 387 + certLength;
}

}  // namespace SamLoopbackWire
