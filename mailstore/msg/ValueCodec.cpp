/*
 * Converts between the little-endian byte forms of property values and the Qt types held in
 * PropValue. Fixed-size values go through decodeFixed and encodeFixed, with fixedSize giving each
 * type's width and decodeFixedList cutting a multi-value stream into such values. SysTime passes
 * through the FILETIME helpers, and Guid through guidBytes and getGuid. Text is handled as UTF-16
 * code units or, for String8, decoded through a code page name with a Windows-1252 fallback.
 */
#include "mailstore/msg/ValueCodec.h"

#include "mailstore/msg/LittleEndian.h"
#include "mailstore/msg/MsgFormat.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <cstring>

namespace msg::detail {

using namespace msg::le;

namespace {

constexpr qint64 FileTimeEpochMs = 11644473600000LL; // 1601-01-01 to 1970-01-01

// Windows-1252 0x80-0x9F; the rest of the code page is Latin-1.
constexpr std::array<char16_t, 32> Cp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QString fromCp1252(const QByteArray &bytes)
{
    // Maps one byte to one UTF-16 unit, so the result has exactly as many characters as there are
    // bytes.
    QString s(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const uchar c = uchar(bytes.at(i));
        s[i] = QChar(c >= 0x80 && c < 0xA0 ? Cp1252High[c - 0x80] : char16_t(c));
    }
    return s;
}

QByteArray codecName(int codepage)
{
    switch (codepage) {
    case 65001:
        return "UTF-8";
    case 1200:
        return "UTF-16LE";
    case 1201:
        return "UTF-16BE";
    case 20127:
        return "US-ASCII";
    case 932:
        return "Shift_JIS";
    case 936:
        return "GBK";
    case 950:
        return "Big5";
    case 20866:
        return "KOI8-R";
    case 21866:
        return "KOI8-U";
    case 50220:
    case 50221:
    case 50222:
        return "ISO-2022-JP";
    case 51932:
        return "EUC-JP";
    case 51949:
        return "EUC-KR";
    case 54936:
        return "GB18030";
    default:
        break;
    }
    // The ISO-8859 range maps by offset: 28591 gives ISO-8859-1 and 28605 gives ISO-8859-15.
    if (codepage >= 28591 && codepage <= 28605)
        return "ISO-8859-" + QByteArray::number(codepage - 28590);
    // Any other code page is tried as a windows- name, so 1251 becomes windows-1251.
    return "windows-" + QByteArray::number(codepage);
}

template<typename T> QVariant decodeList(const QByteArray &bytes, quint16 base)
{
    const int size = fixedSize(base);
    QList<T> list;
    list.reserve(bytes.size() / size);
    // A trailing run shorter than one element is ignored.
    for (qsizetype at = 0; at + size <= bytes.size(); at += size)
        list.append(decodeFixed(bytes.constData() + at, base).template value<T>());
    return QVariant::fromValue(list);
}

} // namespace

QByteArray guidBytes(const QUuid &id)
{
    QByteArray b(16, Qt::Uninitialized);
    // The first three fields are written little-endian, and the last eight bytes as they are in
    // QUuid.
    put32(b.data(), id.data1);
    put16(b.data() + 4, id.data2);
    put16(b.data() + 6, id.data3);
    std::memcpy(b.data() + 8, id.data4, 8);
    return b;
}

QDateTime fromFileTime(quint64 ticks)
{
    // FILETIME counts 100 ns ticks from 1601, so dividing by 10,000 gives milliseconds. For
    // example, 116444736000000000 ticks is 11644473600000 ms, which minus the epoch offset is
    // 1970-01-01 00:00 UTC. Sub-millisecond ticks are dropped.
    return QDateTime::fromMSecsSinceEpoch(qint64(ticks / 10000) - FileTimeEpochMs, Qt::UTC);
}

quint64 toFileTime(const QDateTime &time)
{
    if (!time.isValid())
        return 0;
    const qint64 ms = time.toMSecsSinceEpoch();
    // Invalid times and times before 1601 are written as 0.
    if (ms < -FileTimeEpochMs)
        return 0;
    const quint64 sinceStart = quint64(ms) + quint64(FileTimeEpochMs);
    // Clamped before multiplying, so times too far in the future saturate instead of wrapping.
    return std::min<quint64>(sinceStart, UINT64_MAX / 10000) * 10000;
}

QByteArray utf16Bytes(const QString &text)
{
    QByteArray b(text.size() * 2, Qt::Uninitialized);
    // Writes UTF-16 code units as they are, so a surrogate pair becomes four bytes.
    for (qsizetype i = 0; i < text.size(); ++i)
        put16(b.data() + 2 * i, text.at(i).unicode());
    return b;
}

QString fromUtf16Bytes(const char *p, qsizetype bytes)
{
    // An odd trailing byte is dropped.
    QString s(bytes / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < s.size(); ++i)
        s[i] = QChar(get16(p + 2 * i));
    return s;
}

QString untilNull(QString s)
{
    const qsizetype nul = s.indexOf(QChar(0));
    if (nul >= 0)
        s.truncate(nul);
    return s;
}

QString decodeString8(const QByteArray &bytes, int codepage)
{
    // Code page 1252, a zero or negative code page, and a name QStringDecoder does not know all
    // decode as Windows-1252 through the local table.
    if (codepage != 1252 && codepage > 0) {
        QStringDecoder decoder(codecName(codepage).constData());
        if (decoder.isValid())
            return decoder.decode(bytes);
    }
    return fromCp1252(bytes);
}

int fixedSize(quint16 base)
{
    // A result of 0 marks types without a fixed width, such as strings, Binary and every
    // multi-valued type.
    switch (PropType(base)) {
    case PropType::Boolean:
        return 1;
    case PropType::Int16:
        return 2;
    case PropType::Int32:
    case PropType::Float:
    case PropType::Error:
        return 4;
    case PropType::Double:
    case PropType::Currency:
    case PropType::AppTime:
    case PropType::Int64:
    case PropType::SysTime:
        return 8;
    case PropType::Guid:
        return 16;
    default:
        return 0;
    }
}

bool isKnownType(quint16 type)
{
    switch (PropType(type)) {
    case PropType::Int16:
    case PropType::Int32:
    case PropType::Float:
    case PropType::Double:
    case PropType::Currency:
    case PropType::AppTime:
    case PropType::Error:
    case PropType::Boolean:
    case PropType::Int64:
    case PropType::String8:
    case PropType::Unicode:
    case PropType::SysTime:
    case PropType::Guid:
    case PropType::Binary:
    case PropType::MultiInt16:
    case PropType::MultiInt32:
    case PropType::MultiFloat:
    case PropType::MultiDouble:
    case PropType::MultiCurrency:
    case PropType::MultiAppTime:
    case PropType::MultiInt64:
    case PropType::MultiString8:
    case PropType::MultiUnicode:
    case PropType::MultiSysTime:
    case PropType::MultiGuid:
    case PropType::MultiBinary:
        return true;
    }
    return false;
}

bool isInline(quint16 type)
{
    // Guid is fixed-size but excluded, so only single-valued types of 1 to 8 bytes count.
    return (type & MultiFlag) == 0 && fixedSize(type) > 0 && type != quint16(PropType::Guid);
}

QVariant decodeFixed(const char *p, quint16 base)
{
    switch (PropType(base)) {
    case PropType::Boolean:
        return bool(p[0] != 0);
    case PropType::Int16:
        // Int16 is sign-extended, so 0xFFFF reads as -1.
        return int(qint16(get16(p)));
    case PropType::Int32:
    case PropType::Error:
        return int(qint32(get32(p)));
    case PropType::Float: {
        const quint32 bits = get32(p);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    case PropType::Double:
    case PropType::AppTime: {
        const quint64 bits = get64(p);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    case PropType::Currency:
    case PropType::Int64:
        return qint64(get64(p));
    case PropType::SysTime:
        return fromFileTime(get64(p));
    case PropType::Guid:
        return getGuid(p);
    default:
        return {};
    }
}

void encodeFixed(char *p, quint16 base, const QVariant &v)
{
    switch (PropType(base)) {
    case PropType::Boolean:
        p[0] = v.toBool() ? 1 : 0;
        break;
    case PropType::Int16:
        // Values are truncated to the slot width, so 70000 written as Int16 keeps only its low 16
        // bits, 0x1170.
        put16(p, quint16(v.toLongLong()));
        break;
    case PropType::Int32:
    case PropType::Error:
        put32(p, quint32(v.toLongLong()));
        break;
    case PropType::Float: {
        const float f = v.toFloat();
        quint32 bits;
        std::memcpy(&bits, &f, 4);
        put32(p, bits);
        break;
    }
    case PropType::Double:
    case PropType::AppTime: {
        const double d = v.toDouble();
        quint64 bits;
        std::memcpy(&bits, &d, 8);
        put64(p, bits);
        break;
    }
    case PropType::Currency:
    case PropType::Int64:
        put64(p, quint64(v.toLongLong()));
        break;
    case PropType::SysTime:
        put64(p, toFileTime(v.toDateTime()));
        break;
    case PropType::Guid: {
        const QByteArray b = guidBytes(v.toUuid());
        std::memcpy(p, b.constData(), 16);
        break;
    }
    default:
        break;
    }
}

QVariant decodeFixedList(const QByteArray &bytes, quint16 base)
{
    // Boolean and any type without a fixed size give a null QVariant here.
    switch (PropType(base)) {
    case PropType::Int16:
    case PropType::Int32:
        return decodeList<int>(bytes, base);
    case PropType::Float:
        return decodeList<float>(bytes, base);
    case PropType::Double:
    case PropType::AppTime:
        return decodeList<double>(bytes, base);
    case PropType::Currency:
    case PropType::Int64:
        return decodeList<qint64>(bytes, base);
    case PropType::SysTime:
        return decodeList<QDateTime>(bytes, base);
    case PropType::Guid:
        return decodeList<QUuid>(bytes, base);
    default:
        return {};
    }
}

} // namespace msg::detail
