#pragma once

#include <QString>

// Constants of the peer protocol spoken inside SAM streams. All texts go on the wire
// one byte per character (Latin-1).
inline const QString CHAT_PROTOCOL_VERSION = QStringLiteral("0.2");
inline const QString FILETRANSFER_PROTOCOL_VERSION = QStringLiteral("0.1");
inline const QString CHAT_IDENTIFICATION = QStringLiteral("CHATSYSTEM\t") + CHAT_PROTOCOL_VERSION + QStringLiteral("\n");
inline const QString FILETRANSFER_IDENTIFICATION =
    QStringLiteral("CHATSYSTEMFILETRANSFER\t") + FILETRANSFER_PROTOCOL_VERSION + QStringLiteral("\n");
inline const QString PLACEHOLDER_PAGE = QStringLiteral(
    "<html><header></header><body>This is not a eepsite,this is a Palaverkit Destination<br><br></body></html>\n\n\n");
inline const QString CLIENT_NAME = QStringLiteral("Palaver-Kit (QT)");
inline const QString CLIENT_VERSION = QStringLiteral("0.2.9 Beta");
