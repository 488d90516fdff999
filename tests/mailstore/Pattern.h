#pragma once

#include <QByteArray>

// Bytes that look random and differ by seed (xorshift), for file contents in tests: no run of
// them compresses or repeats, so a lost or shifted sector shows.
inline QByteArray pattern(qsizetype size, int seed)
{
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = 2463534242U + quint32(seed);
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = char(x);
    }
    return b;
}
