#include "base/SizeText.h"

#include <cmath>

namespace SizeText {

QString bytes(quint64 size)
{
    if (size < 1024)
        return size == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(size);
    static const char* const units[] = {"KiB", "MiB", "GiB"};
    constexpr int last = int(std::size(units)) - 1;
    double value = double(size) / 1024.0;
    int unit = 0;
    // Rounded to the decimal shown, so 1023.96 KiB reads "1.0 MiB", not "1024.0 KiB".
    while (unit < last && std::round(value * 10.0) >= 1024.0 * 10.0) {
        value /= 1024.0;
        ++unit;
    }
    return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString bytesExact(quint64 size)
{
    if (size < 1024)
        return bytes(size);
    return bytes(size) + QStringLiteral(" (%1 bytes)").arg(size);
}

QString speed(quint64 bytesPerSecond)
{
    return bytes(bytesPerSecond) + QStringLiteral("/s");
}

QString duration(qint64 seconds)
{
    constexpr qint64 MaxHours = 99;
    if (seconds < 0)
        seconds = 0;
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    // Minutes rounded up: "1 h 00 min" must not be said of 1 h 00 min 40 s still to go.
    const qint64 minutes = (seconds + 59) / 60;
    if (minutes > MaxHours * 60)
        return QStringLiteral("more than %1 h").arg(MaxHours);
    return QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

} // namespace SizeText
