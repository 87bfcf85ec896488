#pragma once

// The stored history at the size of years of chatting, as the benchmarks of the history fill it:
// one contact holds a tenth of all messages, spread over the whole file, the others share the
// rest; one message (one sealed transaction) at a time, as the chat writes them.

#include "history/cHistoryStore.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QString>

#include <functional>
#include <iterator>

// Contact names as the list holds them: a name, not a number alone.
inline QString contactName(int i)
{
    return QStringLiteral("contact-%1").arg(i, 3, 10, QLatin1Char('0'));
}

// A chat line of 3 to 30 words, now and then with markup, as the chat window sends it.
inline QString chatLine(QRandomGenerator& random)
{
    static const char* const words[] = {"hello", "yes", "no", "maybe", "tomorrow", "the", "router", "is", "slow",
                                        "today", "did", "you", "get", "file", "thanks", "see", "later", "ok",
                                        "tunnel", "works", "again", "what", "about", "meeting", "at", "noon"};
    QString line;
    const int count = 3 + int(random.bounded(28));
    for (int i = 0; i < count; ++i) {
        if (i)
            line += QLatin1Char(' ');
        line += QLatin1String(words[random.bounded(int(std::size(words)))]);
    }
    if (random.bounded(10) == 0)
        line = QStringLiteral("<b>") + line + QStringLiteral("</b>");
    return line;
}

// Writes total messages over contacts contacts (contact 0 the big one, keyed by key(i)) and
// calls stored(n) after the n-th. One message far back in the big contact's history holds a
// word no other holds: "Needle-Only-Once".
inline void fillHistory(cHistoryStore& store, QRandomGenerator& random, int total, int contacts,
                        const std::function<QString(int)>& key, const std::function<void(int)>& stored)
{
    const int bigShare = total / 10;
    QDateTime time = QDateTime::currentDateTime().addYears(-3);
    int bigLeft = bigShare;
    for (int n = 1; n <= total; ++n) {
        const bool toBig = random.bounded(total - n + 1) < bigLeft;
        const int contact = toBig ? 0 : 1 + int(random.bounded(contacts - 1));
        if (toBig)
            --bigLeft;
        time = time.addMSecs(qint64(random.bounded(90000)));
        QByteArray identity(16, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32*>(identity.data()), 4);
        const QString text = toBig && bigLeft == bigShare - 10 ? chatLine(random) + QStringLiteral(" Needle-Only-Once")
                                                              : chatLine(random);
        if (store.appendMessage(key(contact), cHistoryStore::Direction(n % 2), time, text, 1, identity) == 0)
            qFatal("message %d: %s", n, qPrintable(store.errorString()));
        stored(n);
    }
}
