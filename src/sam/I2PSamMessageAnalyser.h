#pragma once

#include "sam/SamMessageTypes.h"

#include <QObject>
#include <QString>
#include <QStringList>

class cUserInterface;

// Turns one SAM 2.0 reply line into a SAM_MESSAGE. Holds nothing between lines.
//
// Values are taken from fixed token positions (the bridge writes the keys of each reply in a
// fixed order); only the free text after "MESSAGE=" is found by searching. A token is split at
// every "=" and its second piece is the value.
//
// Missing pieces never read out of range:
//  - a token the line does not have, and a token without "=", give an empty value;
//  - an empty (or all white space) value read as a number gives 0 without asking anyone;
//  - a value with text that is not a 32-bit decimal number gives 0 and a complaint() for the
//    log; the first one since newConnection() also shows a modal "cant parse value: " box
//    (a broken bridge repeats itself, and one box says all there is to say).
// `result` and `state` stay RESULT_UNSET / STATE_UNSET where the line carries none of the
// texts its kind knows (HELLO REPLY, STREAM SEND); other kinds then become ERROR_IN_ANALYSE.
class I2PSamMessageAnalyser : public QObject
{
    Q_OBJECT

public:
    // ui is only pointed to; it must outlive the analyser.
    explicit I2PSamMessageAnalyser(cUserInterface& ui);

    // line: one reply with its terminating "\n" still attached.
    SAM_Message_Types::SAM_MESSAGE analyseMessage(QString line);

    // A new bridge connection begins: its first unreadable value is shown again.
    void newConnection() { numberBoxShown = false; }

signals:
    void complaint(QString text);

private:
    qint32 parseNumber(const QString& value);

    cUserInterface& ui;
    bool numberBoxShown = false;
};
