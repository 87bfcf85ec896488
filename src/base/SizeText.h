#pragma once

#include <QString>
#include <QtGlobal>

// How the windows and boxes write byte counts, speeds and times left. Units are binary
// (1 KiB = 1024 bytes), as file managers on the desktop show them.
namespace SizeText {

// A byte count: "0 bytes", "1 byte", "1023 bytes", then with one decimal "1.0 KiB",
// "1.5 KiB", "5.0 MiB", "4.5 GiB"; GiB is the largest unit. A count is never shown as
// "1024.0" of a unit: it moves up to the next one ("1.0 MiB" for 1048575 bytes).
QString bytes(quint64 size);

// bytes() and, when that rounds, the exact count: "5.0 MiB (5242880 bytes)"; below 1 KiB
// just "1000 bytes".
QString bytesExact(quint64 size);

// A speed: bytes(bytesPerSecond) + "/s", e.g. "120.5 KiB/s".
QString speed(quint64 bytesPerSecond);

// A time left, rounded up to whole seconds: "0 s", "59 s", "1 min 05 s", "2 h 03 min";
// beyond 99 hours "more than 99 h" (a trickle of a huge file says no more than that).
QString duration(qint64 seconds);

} // namespace SizeText
