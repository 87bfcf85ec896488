#pragma once

#include <QtGlobal>

#include <climits>

// A progress bar takes an int range; byte counts of 2 GiB and more are shifted right by the
// smallest number of bits that makes the file size fit.
class TransferProgressScale
{
public:
    explicit TransferProgressScale(quint64 fileSize)
    {
        while ((fileSize >> shift) > quint64(INT_MAX))
            ++shift;
        // A range of 0..0 would turn the bar into a busy indicator.
        maximumValue = fileSize == 0 ? 1 : int(fileSize >> shift);
    }

    int maximum() const { return maximumValue; }
    int value(quint64 bytes) const { return int(qMin<quint64>(bytes >> shift, quint64(maximumValue))); }

private:
    int shift = 0;
    int maximumValue = 1;
};
