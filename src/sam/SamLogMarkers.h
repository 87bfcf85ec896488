#pragma once

#include <QString>

// Lines the transports add to the SAM traffic log besides the raw commands and replies.
namespace SamLogMarkers {
inline const QString Connected = QStringLiteral("<-- I2P Socket Connected -->\n");
inline const QString Disconnected = QStringLiteral("<-- I2P Socket Disconnected -->\n");
inline const QString AnalyseError = QStringLiteral("<ERROR_IN_ANALYSE>\n");
inline const QString UnknownPacket = QStringLiteral("<Unknown Packet>\n");
}
