/*
 * Builds and reads the words that let a transfer resume. On the offer side, make() creates an
 * identity, words() writes it as flag words and parse() reads them back. On the stream side,
 * offsetWord() and ackWord() write the receiver's numbers, and takeWord() takes one word at a time
 * off the sender's buffer.
 */
#include "filetransfer/ResumeIdentity.h"

#include "protocol/ProtocolExtensions.h"

#include <QRandomGenerator>

namespace {

bool isLowerHex(const QByteArray& text, int length)
{
    if (text.size() != length)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Decimal digits that fit 64 bits unsigned.
bool readDecimal(const QByteArray& digits, quint64* value)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits. Larger numbers of 20 digits
    // are caught by the conversion below.
    if (digits.isEmpty() || digits.size() > 20)
        return false;
    // Checked by hand because toULongLong() also accepts signs and surrounding spaces.
    for (const char c : digits)
        if (c < '0' || c > '9')
            return false;
    bool ok = false;
    *value = digits.toULongLong(&ok);
    return ok;
}

} // namespace

ResumeIdentity ResumeIdentity::make(const QByteArray& sha256Hex)
{
    ResumeIdentity identity;
    identity.kind = Kind::New;
    // Four words of 32 bits are 16 bytes, which become the 32 hex digits of the id.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    identity.id = QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
    // A size of 32 means raw bytes; anything else is taken as hex text and only lower-cased, not
    // checked.
    identity.sha256 = sha256Hex.size() == 32 ? sha256Hex.toHex() : sha256Hex.toLower();
    return identity;
}

ResumeIdentity ResumeIdentity::parse(const QList<QByteArray>& flags)
{
    ResumeIdentity identity;
    // Without the resume flag the other words are ignored, and the result is Kind::None and not
    // malformed.
    if (!flags.contains(ProtocolExtensions::ResumeFlag))
        return identity;
    identity.kind = Kind::New;
    int kinds = 0;
    for (const QByteArray& word : flags) {
        if (word.startsWith("id="))
            identity.id = word.mid(3);
        else if (word.startsWith("sha256="))
            identity.sha256 = word.mid(7);
        else if (word == ProtocolExtensions::ResumeAgainFlag) {
            identity.kind = Kind::Again;
            ++kinds;
        } else if (word == ProtocolExtensions::ResumeCancelFlag) {
            identity.kind = Kind::Cancel;
            ++kinds;
        }
    }
    // A missing id or hash is empty and fails the length test; "again" together with "cancel"
    // makes kinds 2. The kind stays set, so isPresent() is true for a malformed offer too and
    // callers have to look at both.
    identity.malformed = !isLowerHex(identity.id, 32) || !isLowerHex(identity.sha256, 64) || kinds > 1;
    return identity;
}

QByteArray ResumeIdentity::words() const
{
    if (kind == Kind::None)
        return QByteArray();
    QByteArray out = QByteArray("\t") + ProtocolExtensions::ResumeFlag + "\tid=" + id + "\tsha256=" + sha256;
    if (kind == Kind::Again)
        out += QByteArray("\t") + ProtocolExtensions::ResumeAgainFlag;
    else if (kind == Kind::Cancel)
        out += QByteArray("\t") + ProtocolExtensions::ResumeCancelFlag;
    return out;
}

ResumeIdentity::Word ResumeIdentity::takeWord(QByteArray& buffer, quint64* value)
{
    if (buffer.isEmpty())
        return Word::Incomplete;
    const char first = buffer.at(0);
    // The answers are one byte with no line end, so whatever follows stays in the buffer for the
    // next call.
    if (first == '0' || first == '1') {
        buffer.remove(0, 1);
        return first == '0' ? Word::Accept : Word::Refuse;
    }
    if (first != '@' && first != '+')
        return Word::Bad;
    const qsizetype end = buffer.indexOf('\n');
    // "@1024" without its line end is Incomplete, but 22 bytes without one can no longer become a
    // valid word.
    if (end < 0)
        return buffer.size() < MaxWordLength ? Word::Incomplete : Word::Bad;
    // For "@1024\n" end is 5, the four digits between are read, and 6 bytes are removed below. Bad
    // leaves the buffer unchanged.
    if (end >= MaxWordLength || !readDecimal(buffer.mid(1, end - 1), value))
        return Word::Bad;
    buffer.remove(0, end + 1);
    return first == '@' ? Word::Offset : Word::Ack;
}

QByteArray ResumeIdentity::offsetWord(quint64 offset)
{
    // Even the largest offset gives 1 + 20 + 1 = 22 bytes, just within MaxWordLength.
    return '@' + QByteArray::number(offset) + '\n';
}

QByteArray ResumeIdentity::ackWord(quint64 written)
{
    return '+' + QByteArray::number(written) + '\n';
}
