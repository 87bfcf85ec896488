/*
 * Builds our feature list from one table and reads a peer's list against the same table, so both
 * use the same names. Parsing is all or nothing. A malformed word gives an empty set, whatever
 * valid names stood beside it.
 */
#include "protocol/cPeerFeatures.h"

#include <QList>

namespace {

const struct
{
    const char* name;
    cPeerFeatures::Feature feature;
} KnownFeatures[] = {
    {"receipts", cPeerFeatures::Receipts},
    {"utf8names", cPeerFeatures::Utf8FileNames},
    {"message-ids", cPeerFeatures::MessageIdentities},
    {"resume", cPeerFeatures::ResumeFiles},
};

constexpr int MaxVersionDigits = 4;
constexpr int MaxNameLength = 32;

bool isDigits(const QByteArray& word, int maxLength)
{
    if (word.isEmpty() || word.size() > maxLength)
        return false;
    for (const char c : word)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool isFeatureName(const QByteArray& word)
{
    if (word.isEmpty() || word.size() > MaxNameLength)
        return false;
    for (const char c : word) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

QString cPeerFeatures::ownList()
{
    QString list = QStringLiteral("1");
    for (const auto& known : KnownFeatures)
        list += QLatin1Char(' ') + QLatin1String(known.name);
    return list;
}

cPeerFeatures cPeerFeatures::parse(const QByteArray& answer)
{
    cPeerFeatures none;
    if (answer.size() > MaxAnswerLength)
        return none;
    // An empty answer still splits into one empty word, so first() is valid and isDigits() refuses
    // it. A double space also makes an empty word, which isFeatureName() refuses.
    const QList<QByteArray> words = answer.split(' ');
    if (!isDigits(words.first(), MaxVersionDigits) || words.first().toInt() < 1)
        return none;

    // Filled apart from the result, so a bad word late in the list discards earlier matches too:
    // "1 receipts Resume" gives nothing, "1 receipts later" gives Receipts.
    cPeerFeatures announced;
    for (qsizetype i = 1; i < words.size(); ++i) {
        if (!isFeatureName(words.at(i)))
            return none;
        for (const auto& known : KnownFeatures)
            if (words.at(i) == known.name)
                announced.flags |= known.feature;
    }
    return announced;
}
