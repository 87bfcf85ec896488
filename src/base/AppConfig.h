#pragma once

#include <QString>
#include <QVariant>

// Every key of application.ini with its default, in one place.
// Each component still opens the file itself and reads its own keys once, when it is created.
// Reading never creates the file: only the settings dialog writes it.
namespace AppConfig {

struct Key
{
    const char* path;         // "Group/Key" or "Group/Subgroup/Key"
    const char* defaultValue;
};

namespace General {
inline constexpr Key DebugMaxMessageCount{"General/Debug_Max_Message_count", "20"};
inline constexpr Key ReconnectPeriod{"General/Waittime_between_rechecking_offline_users", "30000"};
inline constexpr Key CurrentStyle{"General/current_Style", ""};
inline constexpr Key CurrentStyleSheet{"General/current_Style_sheet", "Default"};
// Milliseconds a numbered chat message waits for the peer's receipt before it shows
// "not confirmed"; 0 or less means the default.
inline constexpr Key ReceiptTimeout{"General/Waittime_for_delivery_receipt", "120000"};
// The newest lines of each contact's chat history kept in memory, and at most this many bytes
// of their text (two bytes per character); older lines are dropped, and the chat window says
// how many. 0 or less (or no number) means the default.
inline constexpr Key HistoryMaxLines{"General/History_Max_Lines", "5000"};
inline constexpr Key HistoryMaxBytes{"General/History_Max_Bytes", "4194304"};
// A desktop notification for a message or a file offer while its chat window is not active.
inline constexpr Key DesktopNotifications{"General/Desktop_Notifications", "true"};
}

namespace Network {
inline constexpr Key SamHost{"Network/SamHost", "127.0.0.1"};
inline constexpr Key SamPort{"Network/SamPort", "7656"};
inline constexpr Key Destination{"Network/Destination", "test"};
inline constexpr Key TunnelName{"Network/TunnelName", "PalaverKit"};
// The tunnel options reach the router only through SessionOptionString: with no string, the
// session gets the router's own defaults (3 hops). TunnelName (above) and the six keys below
// are kept beside the string by the settings dialog, for the values the user set there; nothing
// reads them, and their defaults are not what a session without the string gets.
inline constexpr Key InboundLength{"Network/inbound.length", "1"};
inline constexpr Key InboundQuantity{"Network/inbound.quantity", "1"};
inline constexpr Key InboundBackupQuantity{"Network/inbound.backupQuantity", "1"};
inline constexpr Key OutboundLength{"Network/outbound.length", "1"};
inline constexpr Key OutboundQuantity{"Network/outbound.quantity", "1"};
inline constexpr Key OutboundBackupQuantity{"Network/outbound.backupQuantity", "1"};
inline constexpr Key SessionOptionString{"Network/SessionOptionString", ""};
// SAM version spoken to the bridge: "2.0", "3.1" or "auto" (3.1 where offered, else 2.0).
inline constexpr Key SamVersion{"Network/SamVersion", "auto"};
// KiB/s a file send may hand to a bridge that never answers STREAM SEND (such a bridge
// queues everything in memory); 0 means no cap.
inline constexpr Key FileSendRateLimit{"Network/FileSendRateLimit", "128"};
}

namespace Security {
// Streams from destinations that are not contacts are closed at once instead of becoming
// contacts named "Unknown".
inline constexpr Key BlockAllUnknownUsers{"Security/BlockAllUnknownUsers", "false"};
// Milliseconds a stream a peer opened may take to send its first line before it is closed;
// 0 or less means the default.
inline constexpr Key FirstLineTimeout{"Security/FirstLineTimeout", "45000"};
}

namespace History {
// The chat history and the queued messages are kept on this computer (sealed, behind a
// passphrase asked at start). Per installation; off unless the user turns it on.
inline constexpr Key Enabled{"History/Enabled", "false"};
}

namespace Sound {
// The six events, in their fixed order; each names a key in both subgroups.
inline constexpr const char* Events[6] = {"User_go_Online",     "User_go_Offline",
                                          "FileSend_Finished",  "FileRecive_Incoming",
                                          "FileRecive_Finished", "NewChatMessage"};
QString enablePath(int event);   // "Sound/Enable/<event>", default false
QString filePath(int event);     // "Sound/SoundFilePath/<event>", default ""
}

// appDir + "/application.ini"
QString iniPath(const QString& appDir);

// The text of a value read through QSettings. QSettings reads a hand-written value with an
// unquoted comma as a list ("leaseSetEncType=4,0" gives "...=4" and "0"), whose toString()
// is empty; joined again, the value reads as it was written.
QString toText(const QVariant& stored);

// Reads one key from the file in appDir; a missing file or key gives the default.
QString readText(const QString& appDir, const Key& key);
// As readText, converted to int; text that is not an integer gives 0.
int readInt(const QString& appDir, const Key& key);
// As readText, as a flag ("true"/"false", as the settings dialog stores it).
bool readBool(const QString& appDir, const Key& key);

// The files in the application directory hold the contact list and the settings: only
// their owner may read them. Creates the file at path empty when it is missing, then makes
// it readable and writable by its owner alone (0600); a file replaced later through
// QSaveFile or QSettings keeps that. False when neither works.
bool makePrivate(const QString& path);

} // namespace AppConfig
