/*
 * Turns one reply line of the SAM bridge into a SAM_MESSAGE. The line is cut at spaces into
 * numbered tokens, the first two tokens choose the kind of message, and a switch then reads the
 * fields from the token positions that kind uses. Result words are looked up in a small table per
 * kind, while free text is searched for in the whole line. Numbers go through parseNumber, which
 * reports unreadable text by signal and, once per connection, by a message box.
 */
#include "sam/I2PSamMessageAnalyser.h"

#include "base/UserInterface.h"

#include <initializer_list>
#include <utility>

using namespace SAM_Message_Types;

namespace {

using ResultText = std::pair<const char*, RESULT>;

class Tokens
{
public:
    // Runs of spaces count as one separator, so a doubled space does not shift the positions. The
    // newline is no separator and stays on the last token: "STREAM CLOSED ID=7 RESULT=OK\n" ends
    // in the token "RESULT=OK\n".
    explicit Tokens(const QString& line) : tokens(line.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {}

    qsizetype count() const { return tokens.size(); }

    // Numbered from 1; a token the line does not have is empty.
    QString at(qsizetype n) const { return n >= 1 && n <= tokens.size() ? tokens.at(n - 1) : QString(); }

    bool is(qsizetype n, const char* word) const { return at(n) == QLatin1String(word); }
    // Also matches a token that still carries the newline, which is() would reject: "STATUS\n"
    // contains "STATUS" but does not equal it.
    bool contains(qsizetype n, const char* word) const { return at(n).contains(QLatin1String(word)); }

    // The second piece of the token split at "=": "ID=7" gives "7", "A=b=c" gives "b".
    QString value(qsizetype n) const
    {
        const QString token = at(n);
        const qsizetype first = token.indexOf(QLatin1Char('='));
        if (first < 0)
            return QString();
        const qsizetype second = token.indexOf(QLatin1Char('='), first + 1);
        // A length of -1 makes mid() run to the end of the token. For "A=b=c" first is 1 and
        // second is 3, so mid(2, 1) gives "b".
        return token.mid(first + 1, second < 0 ? -1 : second - first - 1);
    }

    QString valueWithoutNewline(qsizetype n) const { return value(n).remove(QLatin1Char('\n')); }

private:
    QStringList tokens;
};

// First text of the table that the token contains; false when none does.
bool findResult(const QString& token, std::initializer_list<ResultText> texts, Qt::CaseSensitivity cs,
                RESULT& result)
{
    // Matching by containment lets a trailing newline pass. Without a match result is not written,
    // so the caller's RESULT_UNSET survives.
    for (const ResultText& text : texts) {
        if (token.contains(QLatin1String(text.first), cs)) {
            result = text.second;
            return true;
        }
    }
    return false;
}

QString messageText(const QString& line)
{
    const QLatin1String key("MESSAGE=");
    // Searched in the raw line because the text may hold spaces, which would spread it over
    // several tokens: "MESSAGE=no route\n" gives "no route".
    const qsizetype at = line.indexOf(key, 0, Qt::CaseInsensitive);
    return at < 0 ? QString() : line.mid(at + key.size()).remove(QLatin1Char('\n'));
}

TYPE recognise(const Tokens& t)
{
    if (t.is(1, "STREAM") && t.is(2, "RECEIVED"))
        return STREAM_RECEIVED;
    // Must stand before the SEND test: "READY_TO_SEND" contains "SEND" and would be taken for a
    // STREAM_SEND.
    if (t.contains(1, "STREAM") && t.contains(2, "READY_TO_SEND"))
        return STREAM_READY_TO_SEND;
    if (t.is(1, "HELLO") && t.is(2, "REPLY"))
        return HELLO_REPLY;
    if (t.contains(1, "SESSION") && t.contains(2, "STATUS"))
        return SESSION_STATUS;
    if (t.contains(1, "STREAM") && t.contains(2, "STATUS"))
        return STREAM_STATUS;
    if (t.contains(1, "STREAM") && t.contains(2, "CONNECTED"))
        return STREAM_CONNECTED;
    if (t.contains(1, "STREAM") && t.contains(2, "SEND"))
        return STREAM_SEND;
    if (t.contains(1, "STREAM") && t.contains(2, "CLOSED"))
        return STREAM_CLOSED;
    if (t.contains(1, "NAMING") && t.contains(2, "REPLY"))
        return NAMING_REPLY;
    return ERROR_IN_ANALYSE;
}

} // namespace

I2PSamMessageAnalyser::I2PSamMessageAnalyser(cUserInterface& ui) : ui(ui) {}

SAM_MESSAGE I2PSamMessageAnalyser::analyseMessage(QString line)
{
    const Tokens t(line);
    SAM_MESSAGE m;
    m.type = recognise(t);

    switch (m.type) {
    case STREAM_RECEIVED:
        m.ID = parseNumber(t.value(3));
        // Kept as text here; the connection turns it into a number and checks its range before it
        // frames the payload.
        m.Size = t.valueWithoutNewline(4);
        break;

    case STREAM_READY_TO_SEND:
        m.ID = parseNumber(t.valueWithoutNewline(3));
        break;

    case HELLO_REPLY:
        // The return value is ignored on purpose of the type: a HELLO reply with another result
        // stays HELLO_REPLY and carries RESULT_UNSET.
        findResult(t.at(3), {{"RESULT=OK", OK}, {"RESULT=NOVERSION", NOVERSION}}, Qt::CaseSensitive, m.result);
        break;

    case SESSION_STATUS:
        if (!findResult(t.at(3),
                        {{"RESULT=OK", OK},
                         {"RESULT=DUPLICATED_DEST", DUPLICATED_DEST},
                         {"RESULT=I2P_ERROR", I2P_ERROR},
                         {"RESULT=INVALID_KEY", INVALID_KEY}},
                        Qt::CaseInsensitive, m.result))
            m.type = ERROR_IN_ANALYSE; // the fields are still filled for the log
        m.Destination = t.valueWithoutNewline(4);
        m.Message = messageText(line);
        break;

    case STREAM_STATUS:
        if (!findResult(t.at(3),
                        {{"RESULT=OK", OK},
                         {"RESULT=CANT_REACH_PEER", CANT_REACH_PEER},
                         {"RESULT=I2P_ERROR", I2P_ERROR},
                         {"RESULT=INVALID_KEY", INVALID_KEY},
                         {"RESULT=TIMEOUT", TIMEOUT}},
                        Qt::CaseInsensitive, m.result)) {
            // Returns before the ID is read, so ID stays 0 and a bad number further on raises no
            // complaint.
            m.type = ERROR_IN_ANALYSE;
            return m;
        }
        m.ID = parseNumber(t.valueWithoutNewline(4));
        m.Message = messageText(line);
        break;

    case STREAM_CONNECTED:
        m.Destination = t.value(3);
        m.ID = parseNumber(t.valueWithoutNewline(4));
        break;

    case STREAM_SEND:
        // The token order here is ID, RESULT, STATE. An unknown result or state leaves its UNSET
        // value and the message keeps its type.
        findResult(t.at(4), {{"RESULT=OK", OK}, {"RESULT=FAILED", FAILED}}, Qt::CaseInsensitive, m.result);
        if (t.at(5).contains(QLatin1String("STATE=BUFFER_FULL"), Qt::CaseInsensitive))
            m.state = BUFFER_FULL;
        else if (t.at(5).contains(QLatin1String("STATE=READY"), Qt::CaseInsensitive))
            m.state = READY;
        m.ID = parseNumber(t.value(3));
        break;

    case STREAM_CLOSED: {
        // Both key orders occur: "ID=.. RESULT=.." and "RESULT=.. ID=.. MESSAGE=..".
        const bool resultFirst = t.at(3).contains(QLatin1String("RESULT"), Qt::CaseInsensitive);
        // For "STREAM CLOSED ID=7 RESULT=TIMEOUT" token 3 holds no "RESULT", so the result is read
        // from token 4 and the ID from token 3; the other order swaps the two.
        if (!findResult(t.at(resultFirst ? 3 : 4),
                        {{"RESULT=OK", OK},
                         {"RESULT=CANT_REACH_PEER", CANT_REACH_PEER},
                         {"RESULT=I2P_ERROR", I2P_ERROR},
                         {"RESULT=PEER_NOT_FOUND", PEER_NOT_FOUND},
                         {"RESULT=TIMEOUT", TIMEOUT}},
                        Qt::CaseInsensitive, m.result)) {
            m.type = ERROR_IN_ANALYSE;
            return m;
        }
        // With the result first the ID may be the last token and keep its newline; parseNumber
        // trims it.
        m.ID = parseNumber(t.value(resultFirst ? 4 : 3));
        m.Message = messageText(line);
        break;
    }

    case NAMING_REPLY:
        if (!findResult(t.at(3),
                        {{"RESULT=OK", OK},
                         {"RESULT=INVALID_KEY", INVALID_KEY},
                         {"RESULT=KEY_NOT_FOUND", KEY_NOT_FOUND}},
                        Qt::CaseInsensitive, m.result)) {
            m.type = ERROR_IN_ANALYSE;
            return m;
        }
        m.Name = t.valueWithoutNewline(4);
        if (t.count() >= 5)
            m.Value = t.valueWithoutNewline(5);
        m.Message = messageText(line);
        break;

    case ERROR_IN_ANALYSE:
        break;
    }
    return m;
}

// Reads a decimal qint32 and gives 0 for whatever it cannot read, so a caller cannot tell "0" from
// a bad value. toInt also fails on overflow: "2147483648" is one above the largest qint32 and ends
// in the complaint.
qint32 I2PSamMessageAnalyser::parseNumber(const QString& value)
{
    const QString digits = value.trimmed();
    if (digits.isEmpty())
        return 0;
    bool ok = false;
    const qint32 number = digits.toInt(&ok, 10);
    if (ok)
        return number;

    const QString complaintText = QStringLiteral("cant parse value: ") + value;
    emit complaint(complaintText);
    if (numberBoxShown)
        return 0;
    // Set before the box is shown: if showing it runs an event loop, another bad value arriving
    // meanwhile must not open a second box.
    numberBoxShown = true;
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Warning;
    box.text = QStringLiteral("I2PSamMessageAnalyser");
    box.informativeText = complaintText;
    box.buttons = cUserInterface::Ok;
    box.defaultButton = cUserInterface::Ok;
    box.modal = true;
    ui.showMessage(box);
    return 0;
}
