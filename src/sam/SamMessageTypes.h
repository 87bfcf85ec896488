#pragma once

#include <QObject>
#include <QString>

// Kinds and codes of SAM bridge replies. The numeric values are fixed: they travel in
// signal arguments between the bridge connection and the core.
namespace SAM_Message_Types {
Q_NAMESPACE

enum TYPE {
    HELLO_REPLY = 0,
    SESSION_STATUS = 1,
    STREAM_STATUS = 2,
    STREAM_CONNECTED = 3,
    STREAM_SEND = 4,
    STREAM_READY_TO_SEND = 5,
    STREAM_CLOSED = 6,
    STREAM_RECEIVED = 7,
    NAMING_REPLY = 8,
    ERROR_IN_ANALYSE = 9
};
Q_ENUM_NS(TYPE)

// Only OK means success anywhere.
enum RESULT {
    OK = 0,
    DUPLICATED_DEST = 1,
    I2P_ERROR = 2,
    INVALID_KEY = 3,
    CANT_REACH_PEER = 4,
    TIMEOUT = 5,
    FAILED = 6,
    NOVERSION = 7,
    KEY_NOT_FOUND = 8,
    PEER_NOT_FOUND = 9,
    // A recognised reply that carried none of the result texts its kind knows.
    RESULT_UNSET = 255
};
Q_ENUM_NS(RESULT)

enum STATE {
    BUFFER_FULL = 0,
    READY = 1,
    // A STREAM SEND reply that carried no known STATE.
    STATE_UNSET = 255
};
Q_ENUM_NS(STATE)

enum SESSION_STYLE { STREAM = 0, DATAGRAM = 1, RAW = 2 };
Q_ENUM_NS(SESSION_STYLE)

enum SESSION_DIRECTION { BOTH = 0, RECEIVE = 1, CREATE = 2 };
Q_ENUM_NS(SESSION_DIRECTION)

struct SAM_MESSAGE
{
    QString Message;
    qint32 ID = 0;
    QString Destination;
    QString Size;
    QString Name;
    QString Value;
    TYPE type = ERROR_IN_ANALYSE;
    RESULT result = RESULT_UNSET;
    STATE state = STATE_UNSET;
};

} // namespace SAM_Message_Types
