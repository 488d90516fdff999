#pragma once

// Reading and writing the little-endian numbers of compound and message files.

#include <QUuid>
#include <QtEndian>

namespace msg::le {

inline quint16 get16(const char *p)
{
    return qFromLittleEndian<quint16>(p);
}
inline quint32 get32(const char *p)
{
    return qFromLittleEndian<quint32>(p);
}
inline quint64 get64(const char *p)
{
    return qFromLittleEndian<quint64>(p);
}
inline void put16(char *p, quint16 v)
{
    qToLittleEndian(v, p);
}
inline void put32(char *p, quint32 v)
{
    qToLittleEndian(v, p);
}
inline void put64(char *p, quint64 v)
{
    qToLittleEndian(v, p);
}
// A GUID as the files store it: three little-endian fields, then eight bytes.
inline QUuid getGuid(const char *p)
{
    const auto *b = reinterpret_cast<const uchar *>(p);
    return QUuid(get32(p), get16(p + 4), get16(p + 6), b[8], b[9], b[10], b[11], b[12], b[13],
                 b[14], b[15]);
}

} // namespace msg::le
