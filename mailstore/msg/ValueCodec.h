#pragma once

// The bytes of single property values as message files hold them: fixed-size numbers, times,
// GUIDs and the two string encodings. Internal to mailstore/msg/.

#include "mailstore/msg/PropertyBag.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>
#include <QVariant>

namespace msg::detail {

// A GUID as the files store it: three little-endian fields, then eight bytes.
[[nodiscard]] QByteArray guidBytes(const QUuid &id);

// A FILETIME (100 ns ticks since 1601) and back, in UTC with millisecond precision. Times before
// 1601 (and invalid times) become 1601-01-01, the smallest a file can hold.
[[nodiscard]] QDateTime fromFileTime(quint64 ticks);
[[nodiscard]] quint64 toFileTime(const QDateTime &time);

// UTF-16LE without a terminator, and back (`bytes` is even).
[[nodiscard]] QByteArray utf16Bytes(const QString &text);
[[nodiscard]] QString fromUtf16Bytes(const char *p, qsizetype bytes);

// A property's text ends at its first null character, as MAPI strings do.
[[nodiscard]] QString untilNull(QString s);

// String8 text in the given code page; Windows-1252 for 1252, 0 and code pages that this system
// cannot decode.
[[nodiscard]] QString decodeString8(const QByteArray &bytes, int codepage);

// Bytes of one value of a fixed-size base type; 0 for the others.
[[nodiscard]] int fixedSize(quint16 base);
// Whether `type` is one of PropType's.
[[nodiscard]] bool isKnownType(quint16 type);
// Values kept in the property stream itself rather than in a stream of their own.
[[nodiscard]] bool isInline(quint16 type);

// One value of a fixed-size base type at `p`, and back; other types give a null QVariant and
// write nothing.
[[nodiscard]] QVariant decodeFixed(const char *p, quint16 base);
void encodeFixed(char *p, quint16 base, const QVariant &v);
// The whole values of a multi-valued fixed-size type (a trailing partial value is left out).
[[nodiscard]] QVariant decodeFixedList(const QByteArray &bytes, quint16 base);

} // namespace msg::detail
