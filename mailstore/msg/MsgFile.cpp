#include "mailstore/msg/MsgFile.h"
#include "mailstore/msg/LittleEndian.h"

#include "mailstore/msg/CompoundFile.h"

#include <QHash>
#include <QSet>
#include <QStringDecoder>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>

namespace msg {

namespace {

constexpr quint16 TypeObject = 0x000D;
constexpr quint16 MultiFlag = 0x1000;
constexpr quint32 PropFlags = 0x00000006; // readable and writable
constexpr quint32 StoreUnicodeOk = 0x00040000;
constexpr int MsgFlagRead = 0x00000001;
constexpr int MsgFlagHasAttach = 0x00000010;
constexpr int MaxObjects = 2048;
constexpr int MaxNamedProperties = 0x7FFF;
constexpr quint16 FirstNamedId = 0x8000;
constexpr quint16 InvalidId = 0xFFFF;
constexpr int AttachByValue = 1;
constexpr int AttachEmbedded = 5;
constexpr int MapiMailUser = 6;
constexpr int MapiAttach = 7;
constexpr int DtMailUser = 0;
constexpr int GuidIndexMapi = 1;
constexpr int GuidIndexPublicStrings = 2;
constexpr int FirstGuidStreamIndex = 3;
constexpr quint32 NameHashBuckets = 0x1F;
constexpr qint64 FileTimeEpochMs = 11644473600000LL; // 1601-01-01 to 1970-01-01

const QString PropertiesStream = QStringLiteral("__properties_version1.0");
const QString NameIdStorage = QStringLiteral("__nameid_version1.0");
const QString SubstgPrefix = QStringLiteral("__substg1.0_");
const QString RecipPrefix = QStringLiteral("__recip_version1.0_#");
const QString AttachPrefix = QStringLiteral("__attach_version1.0_#");
const QString EmbeddedStorage = QStringLiteral("__substg1.0_3701000D");

enum class ObjectKind { TopMessage, EmbeddedMessage, Recipient, Attachment };

int headerSize(ObjectKind kind)
{
    switch (kind) {
    case ObjectKind::TopMessage:
        return 32;
    case ObjectKind::EmbeddedMessage:
        return 24;
    case ObjectKind::Recipient:
    case ObjectKind::Attachment:
        return 8;
    }
    return 8;
}

[[noreturn]] void fail(const QString &what)
{
    throw MsgFormatError(QStringLiteral("message file: ") + what);
}

QString hex(quint64 v, int digits)
{
    return QString::number(v, 16).toUpper().rightJustified(digits, u'0');
}

QString tagText(quint32 tag)
{
    return QStringLiteral("0x") + hex(tag, 8);
}

using namespace msg::le;


QByteArray guidBytes(const QUuid &id)
{
    QByteArray b(16, Qt::Uninitialized);
    put32(b.data(), id.data1);
    put16(b.data() + 4, id.data2);
    put16(b.data() + 6, id.data3);
    std::memcpy(b.data() + 8, id.data4, 8);
    return b;
}

QDateTime fromFileTime(quint64 ticks)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(ticks / 10000) - FileTimeEpochMs, Qt::UTC);
}

// Times before 1601 (and invalid times) become 1601-01-01, the smallest a file can hold.
quint64 toFileTime(const QDateTime &time)
{
    if (!time.isValid())
        return 0;
    const qint64 ms = time.toMSecsSinceEpoch();
    if (ms < -FileTimeEpochMs)
        return 0;
    const quint64 sinceStart = quint64(ms) + quint64(FileTimeEpochMs);
    return std::min<quint64>(sinceStart, UINT64_MAX / 10000) * 10000;
}

QByteArray utf16Bytes(const QString &text)
{
    QByteArray b(text.size() * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        put16(b.data() + 2 * i, text.at(i).unicode());
    return b;
}

QString fromUtf16Bytes(const char *p, qsizetype bytes)
{
    QString s(bytes / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < s.size(); ++i)
        s[i] = QChar(get16(p + 2 * i));
    return s;
}

// A property's text ends at its first null character, as MAPI strings do.
QString untilNull(QString s)
{
    const qsizetype nul = s.indexOf(QChar(0));
    if (nul >= 0)
        s.truncate(nul);
    return s;
}

// Windows-1252 0x80-0x9F; the rest of the code page is Latin-1.
constexpr std::array<char16_t, 32> Cp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QString fromCp1252(const QByteArray &bytes)
{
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
    if (codepage >= 28591 && codepage <= 28605)
        return "ISO-8859-" + QByteArray::number(codepage - 28590);
    return "windows-" + QByteArray::number(codepage);
}

// String8 text in the given code page; Windows-1252 for 1252, 0 and code pages that this
// system cannot decode.
QString decodeString8(const QByteArray &bytes, int codepage)
{
    if (codepage != 1252 && codepage > 0) {
        QStringDecoder decoder(codecName(codepage).constData());
        if (decoder.isValid())
            return decoder.decode(bytes);
    }
    return fromCp1252(bytes);
}

// Bytes of one value of a fixed-size base type; 0 for the others.
int fixedSize(quint16 base)
{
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

// Values kept in the property stream itself rather than in a stream of their own.
bool isInline(quint16 type)
{
    return (type & MultiFlag) == 0 && fixedSize(type) > 0 && type != quint16(PropType::Guid);
}

QVariant decodeFixed(const char *p, quint16 base)
{
    switch (PropType(base)) {
    case PropType::Boolean:
        return bool(p[0] != 0);
    case PropType::Int16:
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

template<typename T> QVariant decodeList(const QByteArray &bytes, quint16 base)
{
    const int size = fixedSize(base);
    QList<T> list;
    list.reserve(bytes.size() / size);
    for (qsizetype at = 0; at + size <= bytes.size(); at += size)
        list.append(decodeFixed(bytes.constData() + at, base).template value<T>());
    return QVariant::fromValue(list);
}

QVariant decodeFixedList(const QByteArray &bytes, quint16 base)
{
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

QString substgName(quint32 tag)
{
    return SubstgPrefix + hex(tag, 8);
}

QString substgName(quint32 tag, quint32 index)
{
    return SubstgPrefix + hex(tag, 8) + u'-' + hex(index, 8);
}

bool parseHex8(QStringView text, quint32 &out)
{
    if (text.size() != 8)
        return false;
    quint32 v = 0;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const char16_t lower = u | 0x20;
        quint32 digit;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (lower >= u'a' && lower <= u'f')
            digit = 10 + (lower - u'a');
        else
            return false;
        v = (v << 4) | digit;
    }
    out = v;
    return true;
}

// Reflected CRC-32 (polynomial 0xEDB88320) started at 0 and not inverted at the end, as the
// name-to-id hash streams use it.
quint32 nameCrc(const QByteArray &bytes)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0;
    for (char b : bytes)
        crc = table[(crc ^ uchar(b)) & 0xFF] ^ (crc >> 8);
    return crc;
}

// ---------------------------------------------------------------------------------------------
// Reading

using NameMap = QHash<quint16, NamedKey>; // property id from 0x8000 → its name

NameMap readNameMap(const CfbStorage &root)
{
    NameMap names;
    const CfbStorage *storage = root.storage(NameIdStorage);
    if (!storage)
        return names;
    auto streamData = [storage](quint32 tag) {
        const CfbStream *s = storage->stream(substgName(tag));
        return s ? s->data : QByteArray();
    };
    const QByteArray guids = streamData(0x00020102);
    const QByteArray entries = streamData(0x00030102);
    const QByteArray strings = streamData(0x00040102);
    if (guids.size() % 16 != 0)
        fail(QStringLiteral("the named property GUID stream is not a whole number of GUIDs"));
    if (entries.size() % 8 != 0)
        fail(QStringLiteral("the named property entry stream is not a whole number of entries"));
    QHash<quint32, QString> nameAt; // decoded once per offset, however many entries share it
    const qsizetype guidCount = guids.size() / 16;
    for (qsizetype i = 0; i < entries.size() / 8; ++i) {
        const char *e = entries.constData() + 8 * i;
        const quint32 idOrOffset = get32(e);
        const quint32 indexAndKind = get32(e + 4);
        const bool isString = indexAndKind & 1;
        const quint32 guidIndex = (indexAndKind >> 1) & 0x7FFF;
        const quint32 propIndex = indexAndKind >> 16;
        NamedKey key;
        if (guidIndex == GuidIndexMapi)
            key.propertySet = propset::Mapi;
        else if (guidIndex == GuidIndexPublicStrings)
            key.propertySet = propset::PublicStrings;
        else if (guidIndex >= FirstGuidStreamIndex && guidIndex - FirstGuidStreamIndex < guidCount)
            key.propertySet = getGuid(guids.constData() + 16 * (guidIndex - FirstGuidStreamIndex));
        else
            fail(QStringLiteral("named property entry %1 refers to GUID %2; the GUID stream holds "
                                "%3")
                     .arg(i)
                     .arg(guidIndex)
                     .arg(guidCount));
        if (isString) {
            auto cached = nameAt.constFind(idOrOffset);
            if (cached == nameAt.constEnd()) {
                if (quint64(idOrOffset) + 4 > quint64(strings.size()))
                    fail(QStringLiteral("named property entry %1 points to offset %2, outside the "
                                        "string stream (%3 bytes)")
                             .arg(i)
                             .arg(idOrOffset)
                             .arg(strings.size()));
                const quint32 length = get32(strings.constData() + idOrOffset);
                if (quint64(idOrOffset) + 4 + length > quint64(strings.size()) || length % 2 != 0)
                    fail(QStringLiteral("the name of named property entry %1 (%2 bytes at offset "
                                        "%3) does not fit the string stream (%4 bytes)")
                             .arg(i)
                             .arg(length)
                             .arg(idOrOffset)
                             .arg(strings.size()));
                cached = nameAt.insert(
                    idOrOffset,
                    untilNull(fromUtf16Bytes(strings.constData() + idOrOffset + 4, length)));
            }
            key.id = *cached;
        } else {
            key.id = idOrOffset;
        }
        const quint32 id = FirstNamedId + propIndex;
        if (id >= InvalidId)
            continue;
        if (names.contains(quint16(id)))
            fail(QStringLiteral("named property 0x%1 has two names").arg(hex(id, 4)));
        names.insert(quint16(id), std::move(key));
    }
    return names;
}

struct StreamIndex {
    QHash<quint32, const QByteArray *> single;
    QHash<quint64, const QByteArray *> multi; // tag << 32 | value index
};

StreamIndex indexStreams(const CfbStorage &storage)
{
    StreamIndex index;
    for (const CfbStream &s : storage.streams) {
        if (!s.name.startsWith(SubstgPrefix, Qt::CaseInsensitive))
            continue;
        const QStringView rest = QStringView(s.name).mid(SubstgPrefix.size());
        quint32 tag = 0;
        quint32 item = 0;
        if (parseHex8(rest, tag))
            index.single.insert(tag, &s.data);
        else if (rest.size() == 17 && rest[8] == u'-' && parseHex8(rest.left(8), tag) &&
                 parseHex8(rest.mid(9), item))
            index.multi.insert(quint64(tag) << 32 | item, &s.data);
    }
    return index;
}

struct AttachmentContent {
    QByteArray data;                             // 0x37010102
    const CfbStorage *embeddedStorage = nullptr; // 0x3701000D
};

class Reader {
public:
    Message read(const QByteArray &file);

private:
    Message readMessage(const CfbStorage &storage, ObjectKind kind, int depth, int codepage,
                        const QString &where);
    PropertyBag readBag(const CfbStorage &storage, ObjectKind kind, int codepage,
                        const QString &where, AttachmentContent *content);
    QVariant readVariable(const StreamIndex &streams, quint32 tag, quint32 size, int codepage,
                          const QString &where);

    NameMap m_names;
};

QVariant Reader::readVariable(const StreamIndex &streams, quint32 tag, quint32 size, int codepage,
                              const QString &where)
{
    const quint16 type = quint16(tag & 0xFFFF);
    auto stream = [&](quint32 t) -> const QByteArray & {
        const auto it = streams.single.constFind(t);
        if (it == streams.single.constEnd())
            fail(QStringLiteral("%1: property %2 has no value stream").arg(where, tagText(t)));
        return **it;
    };
    auto sizeMismatch = [&](qsizetype actual) {
        fail(QStringLiteral("%1: property %2 declares %3 bytes but its stream holds %4")
                 .arg(where, tagText(tag))
                 .arg(size)
                 .arg(actual));
    };
    const bool unicode =
        type == quint16(PropType::Unicode) || type == quint16(PropType::MultiUnicode);
    auto text = [&](const QByteArray &bytes) {
        if (unicode) {
            if (bytes.size() % 2 != 0)
                fail(QStringLiteral("%1: the Unicode value of %2 has an odd length")
                         .arg(where, tagText(tag)));
            return untilNull(fromUtf16Bytes(bytes.constData(), bytes.size()));
        }
        return untilNull(decodeString8(bytes, codepage));
    };

    switch (PropType(type)) {
    case PropType::Unicode:
    case PropType::String8: {
        const QByteArray &s = stream(tag);
        const qsizetype terminator = unicode ? 2 : 1;
        // The size counts a terminator that the stream leaves out; some writers store it too.
        if (size != quint64(s.size() + terminator) && size != quint64(s.size()))
            sizeMismatch(s.size());
        return text(s);
    }
    case PropType::Binary:
    case PropType::Guid: {
        const QByteArray &s = stream(tag);
        if (size != quint64(s.size()))
            sizeMismatch(s.size());
        if (type == quint16(PropType::Binary))
            return s;
        if (s.size() != 16)
            fail(QStringLiteral("%1: the GUID %2 is not 16 bytes").arg(where, tagText(tag)));
        return getGuid(s.constData());
    }
    case PropType::MultiUnicode:
    case PropType::MultiString8:
    case PropType::MultiBinary: {
        const QByteArray &lengths = stream(tag);
        if (size != quint64(lengths.size()))
            sizeMismatch(lengths.size());
        const bool binary = type == quint16(PropType::MultiBinary);
        const int width = binary ? 8 : 4;
        if (lengths.size() % width != 0)
            fail(QStringLiteral("%1: the length stream of %2 is not a whole number of entries")
                     .arg(where, tagText(tag)));
        QStringList strings;
        QList<QByteArray> blobs;
        for (qsizetype i = 0; i < lengths.size() / width; ++i) {
            const quint32 length = get32(lengths.constData() + i * width);
            const auto it = streams.multi.constFind(quint64(tag) << 32 | quint64(i));
            if (it == streams.multi.constEnd())
                fail(QStringLiteral("%1: value %2 of property %3 has no stream")
                         .arg(where)
                         .arg(i)
                         .arg(tagText(tag)));
            const QByteArray &value = **it;
            const qsizetype terminator = binary ? 0 : (unicode ? 2 : 1);
            if (length != quint64(value.size()) && length != quint64(value.size() + terminator))
                fail(QStringLiteral("%1: value %2 of property %3 declares %4 bytes but its stream "
                                    "holds %5")
                         .arg(where)
                         .arg(i)
                         .arg(tagText(tag))
                         .arg(length)
                         .arg(value.size()));
            if (binary)
                blobs.append(value);
            else
                strings.append(text(value));
        }
        return binary ? QVariant::fromValue(blobs) : QVariant(strings);
    }
    default: {
        const int width = fixedSize(type & ~MultiFlag);
        const QByteArray &s = stream(tag);
        if (size != quint64(s.size()))
            sizeMismatch(s.size());
        if (s.size() % width != 0)
            fail(QStringLiteral("%1: the values of %2 are not a whole number of %3-byte items")
                     .arg(where, tagText(tag))
                     .arg(width));
        return decodeFixedList(s, type & ~MultiFlag);
    }
    }
}

PropertyBag Reader::readBag(const CfbStorage &storage, ObjectKind kind, int codepage,
                            const QString &where, AttachmentContent *content)
{
    const CfbStream *stream = storage.stream(PropertiesStream);
    if (!stream)
        fail(QStringLiteral("%1 has no property stream").arg(where));
    const QByteArray &bytes = stream->data;
    const int header = headerSize(kind);
    if (bytes.size() < header)
        fail(QStringLiteral("%1: the property stream is shorter than its %2-byte header")
                 .arg(where)
                 .arg(header));
    if ((bytes.size() - header) % 16 != 0)
        fail(QStringLiteral("%1: the property stream (%2 bytes) is not a %3-byte header and whole "
                            "16-byte entries")
                 .arg(where)
                 .arg(bytes.size())
                 .arg(header));
    const qsizetype count = (bytes.size() - header) / 16;
    const char *entries = bytes.constData() + header;

    // The object's own code page decodes its String8 values; else its parent's.
    for (quint32 preferred : {quint32(tag::InternetCodepage) << 16 | 0x0003,
                              quint32(tag::MessageCodepage) << 16 | 0x0003}) {
        for (qsizetype i = 0; i < count; ++i)
            if (get32(entries + 16 * i) == preferred)
                codepage = int(get32(entries + 16 * i + 8));
    }

    const StreamIndex streams = indexStreams(storage);
    PropertyBag bag;
    QSet<quint32> seen;
    QHash<NamedKey, qsizetype> namedAt;
    for (qsizetype i = 0; i < count; ++i) {
        const char *e = entries + 16 * i;
        const quint32 tag = get32(e);
        const quint16 id = quint16(tag >> 16);
        const quint16 type = quint16(tag & 0xFFFF);
        if (seen.contains(tag))
            fail(QStringLiteral("%1: property %2 appears twice").arg(where, tagText(tag)));
        seen.insert(tag);

        if (id == tag::AttachDataBinary && kind == ObjectKind::Attachment && content) {
            if (type == TypeObject) {
                content->embeddedStorage = storage.storage(EmbeddedStorage);
                if (!content->embeddedStorage)
                    fail(QStringLiteral("%1: the embedded object has no storage").arg(where));
            } else if (type == quint16(PropType::Binary)) {
                content->data =
                    readVariable(streams, tag, get32(e + 8), codepage, where).toByteArray();
            }
            continue; // the content lives in Attachment::data or ::embedded, never in props
        }
        if (!isKnownType(type))
            continue; // objects, server ids, restrictions, ...: not carried
        const NamedKey *key = nullptr;
        if (id >= FirstNamedId) {
            const auto it = m_names.constFind(id);
            if (it == m_names.constEnd())
                continue; // a named id without a name cannot be written back under any name
            key = &*it;
        }
        PropValue value;
        value.type = PropType(type);
        value.value = isInline(type) ? decodeFixed(e + 8, type)
                                     : readVariable(streams, tag, get32(e + 8), codepage, where);
        if (!key) {
            bag.tagged.insert(id, std::move(value));
        } else if (const auto at = namedAt.constFind(*key); at != namedAt.constEnd()) {
            bag.named[*at].second = std::move(value);
        } else {
            namedAt.insert(*key, bag.named.size());
            bag.named.append({*key, std::move(value)});
        }
    }
    return bag;
}

// The sub-objects whose storage names carry a hexadecimal number, in the order of that number.
QList<const CfbStorage *> numberedStorages(const CfbStorage &storage, const QString &prefix,
                                           const QString &where, const char *what)
{
    QList<std::pair<quint32, const CfbStorage *>> found;
    for (const CfbStorage &s : storage.storages) {
        quint32 number = 0;
        if (s.name.startsWith(prefix, Qt::CaseInsensitive) &&
            parseHex8(QStringView(s.name).mid(prefix.size()), number))
            found.append({number, &s});
    }
    if (found.size() > MaxObjects)
        fail(QStringLiteral("%1 has %2 %3, more than %4")
                 .arg(where)
                 .arg(found.size())
                 .arg(QLatin1String(what))
                 .arg(MaxObjects));
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<const CfbStorage *> ordered;
    ordered.reserve(found.size());
    for (const auto &f : found)
        ordered.append(f.second);
    return ordered;
}

Message Reader::readMessage(const CfbStorage &storage, ObjectKind kind, int depth, int codepage,
                            const QString &where)
{
    Message message;
    message.props = readBag(storage, kind, codepage, where, nullptr);
    const PropValue *own = message.props.value(tag::MessageCodepage);
    if (!own)
        own = message.props.value(tag::InternetCodepage);
    if (own && own->type == PropType::Int32)
        codepage = own->value.toInt();

    const auto recipients = numberedStorages(storage, RecipPrefix, where, "recipients");
    message.recipients.reserve(recipients.size());
    for (qsizetype i = 0; i < recipients.size(); ++i)
        message.recipients.append(
            Recipient{readBag(*recipients[i], ObjectKind::Recipient, codepage,
                              QStringLiteral("%1, recipient %2").arg(where).arg(i), nullptr)});

    const auto attachments = numberedStorages(storage, AttachPrefix, where, "attachments");
    message.attachments.reserve(attachments.size());
    for (qsizetype i = 0; i < attachments.size(); ++i) {
        const QString at = QStringLiteral("%1, attachment %2").arg(where).arg(i);
        AttachmentContent content;
        Attachment attachment;
        attachment.props = readBag(*attachments[i], ObjectKind::Attachment, codepage, at, &content);
        const PropValue *method = attachment.props.value(tag::AttachMethod);
        const bool isMessage =
            content.embeddedStorage &&
            (method ? method->value.toInt() == AttachEmbedded
                    : content.embeddedStorage->stream(PropertiesStream) != nullptr);
        if (isMessage) {
            if (depth + 1 > MaxEmbeddingDepth)
                fail(QStringLiteral("embedded messages nest deeper than %1 levels")
                         .arg(MaxEmbeddingDepth));
            attachment.embedded = std::make_shared<Message>(
                readMessage(*content.embeddedStorage, ObjectKind::EmbeddedMessage, depth + 1,
                            codepage, at + QStringLiteral(", embedded message")));
        } else {
            attachment.data = std::move(content.data);
        }
        message.attachments.append(std::move(attachment));
    }
    return message;
}

Message Reader::read(const QByteArray &file)
{
    const CfbStorage root = readCompoundFile(file);
    m_names = readNameMap(root);
    return readMessage(root, ObjectKind::TopMessage, 0, 1252, QStringLiteral("the message"));
}

// ---------------------------------------------------------------------------------------------
// Writing

enum class ObjectEntry { None, EmbeddedMessage };

struct Counts {
    quint32 recipients = 0;
    quint32 attachments = 0;
};

class Writer {
public:
    QByteArray write(const Message &message);

private:
    void writeMessage(CfbStorage &storage, const Message &message, ObjectKind kind, int depth);
    void writeBag(CfbStorage &storage, const QMap<quint16, PropValue> &tagged,
                  const QList<std::pair<NamedKey, PropValue>> &named, ObjectKind kind,
                  Counts counts, ObjectEntry object);
    void writeValue(CfbStorage &storage, char *entry, quint16 id, const PropValue &value);
    quint16 namedId(const NamedKey &key);
    void writeNameMap(CfbStorage &root) const;

    QList<NamedKey> m_keys;
    QHash<NamedKey, quint16> m_ids;
};

quint16 Writer::namedId(const NamedKey &key)
{
    const auto it = m_ids.constFind(key);
    if (it != m_ids.constEnd())
        return *it;
    if (m_keys.size() >= MaxNamedProperties)
        fail(QStringLiteral("more than %1 named properties").arg(MaxNamedProperties));
    const quint16 id = quint16(FirstNamedId + m_keys.size());
    m_keys.append(key);
    m_ids.insert(key, id);
    return id;
}

void Writer::writeValue(CfbStorage &storage, char *entry, quint16 id, const PropValue &value)
{
    quint16 type = quint16(value.type);
    if (!isKnownType(type))
        fail(QStringLiteral("property 0x%1 has the unknown type 0x%2")
                 .arg(hex(id, 4), hex(type, 4)));
    if (type == quint16(PropType::String8))
        type = quint16(PropType::Unicode);
    else if (type == quint16(PropType::MultiString8))
        type = quint16(PropType::MultiUnicode);
    const quint32 tag = quint32(id) << 16 | type;
    put32(entry, tag);
    put32(entry + 4, PropFlags);
    if (isInline(type)) {
        encodeFixed(entry + 8, type, value.value);
        return;
    }
    QByteArray data;
    switch (PropType(type)) {
    case PropType::Unicode:
        data = utf16Bytes(value.value.toString());
        put32(entry + 8, quint32(data.size() + 2));
        break;
    case PropType::Binary:
        data = value.value.toByteArray();
        put32(entry + 8, quint32(data.size()));
        break;
    case PropType::Guid:
        data = guidBytes(value.value.toUuid());
        put32(entry + 8, 16);
        break;
    case PropType::MultiUnicode:
    case PropType::MultiBinary: {
        const bool binary = type == quint16(PropType::MultiBinary);
        const QVariantList items = value.value.toList();
        const int width = binary ? 8 : 4;
        data = QByteArray(items.size() * width, '\0');
        for (qsizetype i = 0; i < items.size(); ++i) {
            QByteArray item = binary ? items.at(i).toByteArray()
                                     : utf16Bytes(items.at(i).toString()) + QByteArray(2, '\0');
            put32(data.data() + i * width, quint32(item.size()));
            storage.addStream(substgName(tag, quint32(i)), std::move(item));
        }
        put32(entry + 8, quint32(data.size()));
        break;
    }
    default: {
        const quint16 base = type & ~MultiFlag;
        const int width = fixedSize(base);
        const QVariantList items = value.value.toList();
        data = QByteArray(items.size() * width, '\0');
        for (qsizetype i = 0; i < items.size(); ++i)
            encodeFixed(data.data() + i * width, base, items.at(i));
        put32(entry + 8, quint32(data.size()));
        break;
    }
    }
    storage.addStream(substgName(tag), std::move(data));
}

void Writer::writeBag(CfbStorage &storage, const QMap<quint16, PropValue> &tagged,
                      const QList<std::pair<NamedKey, PropValue>> &named, ObjectKind kind,
                      Counts counts, ObjectEntry object)
{
    QMap<quint16, const PropValue *> byName; // a key given twice: the later value wins
    for (const auto &[key, value] : named)
        byName.insert(namedId(key), &value);

    const int header = headerSize(kind);
    const qsizetype entries = tagged.size() + byName.size() + (object != ObjectEntry::None);
    QByteArray stream(header + entries * 16, '\0');
    if (kind == ObjectKind::TopMessage || kind == ObjectKind::EmbeddedMessage) {
        put32(stream.data() + 8, counts.recipients); // next recipient id
        put32(stream.data() + 12, counts.attachments);
        put32(stream.data() + 16, counts.recipients);
        put32(stream.data() + 20, counts.attachments);
    }
    char *entry = stream.data() + header;
    for (auto it = tagged.cbegin(); it != tagged.cend(); ++it, entry += 16) {
        if (it.key() >= FirstNamedId)
            fail(QStringLiteral("property 0x%1 is in the named range; give it a name instead")
                     .arg(hex(it.key(), 4)));
        writeValue(storage, entry, it.key(), it.value());
    }
    for (auto it = byName.cbegin(); it != byName.cend(); ++it, entry += 16)
        writeValue(storage, entry, it.key(), **it);
    if (object == ObjectEntry::EmbeddedMessage) {
        put32(entry, quint32(tag::AttachDataBinary) << 16 | TypeObject);
        put32(entry + 4, PropFlags);
        put32(entry + 8, 0xFFFFFFFF);
    }
    storage.addStream(PropertiesStream, std::move(stream));
}

void setIfAbsent(QMap<quint16, PropValue> &props, quint16 id, PropType type, const QVariant &v)
{
    if (!props.contains(id))
        props.insert(id, PropValue{type, v});
}

QString stringOf(const QMap<quint16, PropValue> &props, quint16 id)
{
    const auto it = props.constFind(id);
    if (it == props.constEnd() || (it->type != PropType::Unicode && it->type != PropType::String8))
        return {};
    return it->value.toString();
}

// An 8.3 name for old readers: the long name when it already is one, else its first six
// letters or digits, "~1" and the first three of its extension, upper-cased.
QString shortFileName(const QString &longName)
{
    const qsizetype dot = longName.lastIndexOf(u'.');
    const QString base = dot > 0 ? longName.left(dot) : longName;
    const QString ext = dot > 0 ? longName.mid(dot + 1) : QString();
    auto plain = [](const QString &s) {
        QString out;
        for (QChar c : s)
            if (c.unicode() < 128 && (c.isLetterOrNumber() || c == u'_' || c == u'-'))
                out += c.toUpper();
        return out;
    };
    const QString cleanBase = plain(base);
    const QString cleanExt = plain(ext);
    if (cleanBase.size() == base.size() && cleanExt.size() == ext.size() && !base.isEmpty() &&
        base.size() <= 8 && ext.size() <= 3)
        return longName.toUpper();
    const QString stem =
        (cleanBase.isEmpty() ? QStringLiteral("ATTACH") : cleanBase.left(6)) + QStringLiteral("~1");
    return cleanExt.isEmpty() ? stem : stem + u'.' + cleanExt.left(3);
}

void Writer::writeMessage(CfbStorage &storage, const Message &message, ObjectKind kind, int depth)
{
    if (depth > MaxEmbeddingDepth)
        fail(QStringLiteral("embedded messages nest deeper than %1 levels (or form a cycle)")
                 .arg(MaxEmbeddingDepth));
    if (message.recipients.size() > MaxObjects || message.attachments.size() > MaxObjects)
        fail(QStringLiteral("a message holds more than %1 recipients or attachments")
                 .arg(MaxObjects));

    QMap<quint16, PropValue> props = message.props.tagged;
    setIfAbsent(props, tag::MessageClass, PropType::Unicode, QStringLiteral("IPM.Note"));
    setIfAbsent(props, tag::MessageFlags, PropType::Int32,
                MsgFlagRead | (message.attachments.isEmpty() ? 0 : MsgFlagHasAttach));
    const PropValue *mask = message.props.value(tag::StoreSupportMask);
    props.insert(tag::StoreSupportMask,
                 PropValue{PropType::Int32,
                           int(quint32(mask ? mask->value.toLongLong() : 0) | StoreUnicodeOk)});
    writeBag(storage, props, message.props.named, kind,
             Counts{quint32(message.recipients.size()), quint32(message.attachments.size())},
             ObjectEntry::None);

    for (qsizetype i = 0; i < message.recipients.size(); ++i) {
        QMap<quint16, PropValue> r = message.recipients.at(i).props.tagged;
        setIfAbsent(r, tag::RowId, PropType::Int32, int(i));
        setIfAbsent(r, tag::RecipientType, PropType::Int32, 1);
        setIfAbsent(r, tag::ObjectType, PropType::Int32, MapiMailUser);
        setIfAbsent(r, tag::DisplayType, PropType::Int32, DtMailUser);
        const QString address = stringOf(r, tag::EmailAddress);
        if (!address.isEmpty()) {
            setIfAbsent(r, tag::AddressType, PropType::Unicode, QStringLiteral("SMTP"));
            setIfAbsent(r, tag::DisplayName, PropType::Unicode, address);
            if (stringOf(r, tag::AddressType).compare(u"SMTP", Qt::CaseInsensitive) == 0)
                setIfAbsent(r, tag::SmtpAddress, PropType::Unicode, address);
        }
        CfbStorage &child = storage.addStorage(RecipPrefix + hex(quint64(i), 8));
        writeBag(child, r, message.recipients.at(i).props.named, ObjectKind::Recipient, {},
                 ObjectEntry::None);
    }

    for (qsizetype i = 0; i < message.attachments.size(); ++i) {
        const Attachment &attachment = message.attachments.at(i);
        QMap<quint16, PropValue> a = attachment.props.tagged;
        a.remove(tag::AttachDataBinary);
        setIfAbsent(a, tag::AttachMethod, PropType::Int32,
                    attachment.embedded ? AttachEmbedded : AttachByValue);
        setIfAbsent(a, tag::RenderingPosition, PropType::Int32, -1);
        setIfAbsent(a, tag::AttachNumber, PropType::Int32, int(i));
        setIfAbsent(a, tag::ObjectType, PropType::Int32, MapiAttach);
        const QString longName = stringOf(a, tag::AttachLongFileName);
        if (!longName.isEmpty()) {
            setIfAbsent(a, tag::AttachFileName, PropType::Unicode, shortFileName(longName));
            setIfAbsent(a, tag::DisplayName, PropType::Unicode, longName);
            const qsizetype dot = longName.lastIndexOf(u'.');
            if (dot > 0)
                setIfAbsent(a, tag::AttachExtension, PropType::Unicode, longName.mid(dot));
        }
        CfbStorage &child = storage.addStorage(AttachPrefix + hex(quint64(i), 8));
        if (attachment.embedded) {
            writeBag(child, a, attachment.props.named, ObjectKind::Attachment, {},
                     ObjectEntry::EmbeddedMessage);
            CfbStorage &inner = child.addStorage(EmbeddedStorage, MailMessageClsid);
            writeMessage(inner, *attachment.embedded, ObjectKind::EmbeddedMessage, depth + 1);
        } else {
            a.insert(tag::AttachDataBinary, PropValue{PropType::Binary, attachment.data});
            writeBag(child, a, attachment.props.named, ObjectKind::Attachment, {},
                     ObjectEntry::None);
        }
    }
}

void Writer::writeNameMap(CfbStorage &root) const
{
    QByteArray guids;
    QByteArray entries(m_keys.size() * 8, '\0');
    QByteArray strings;
    QList<QUuid> otherSets;
    QMap<quint32, QByteArray> buckets;
    for (qsizetype i = 0; i < m_keys.size(); ++i) {
        const NamedKey &key = m_keys.at(i);
        quint32 guidIndex;
        if (key.propertySet == propset::Mapi) {
            guidIndex = GuidIndexMapi;
        } else if (key.propertySet == propset::PublicStrings) {
            guidIndex = GuidIndexPublicStrings;
        } else {
            qsizetype at = otherSets.indexOf(key.propertySet);
            if (at < 0) {
                at = otherSets.size();
                otherSets.append(key.propertySet);
                guids += guidBytes(key.propertySet);
            }
            guidIndex = quint32(FirstGuidStreamIndex + at);
        }
        const bool isString = std::holds_alternative<QString>(key.id);
        const quint32 indexAndKind = quint32(i) << 16 | guidIndex << 1 | (isString ? 1 : 0);
        quint32 hashId;
        if (isString) {
            const QByteArray name = utf16Bytes(std::get<QString>(key.id));
            put32(entries.data() + 8 * i, quint32(strings.size()));
            QByteArray length(4, '\0');
            put32(length.data(), quint32(name.size()));
            strings += length + name;
            strings += QByteArray((4 - strings.size() % 4) % 4, '\0');
            hashId = nameCrc(name);
        } else {
            hashId = std::get<quint32>(key.id);
            put32(entries.data() + 8 * i, hashId);
        }
        put32(entries.data() + 8 * i + 4, indexAndKind);
        const quint32 bucket =
            0x1000 + (hashId ^ (guidIndex << 1 | (isString ? 1 : 0))) % NameHashBuckets;
        QByteArray item(8, '\0');
        put32(item.data(), hashId);
        put32(item.data() + 4, indexAndKind);
        buckets[bucket] += item;
    }
    CfbStorage &map = root.addStorage(NameIdStorage);
    map.addStream(substgName(0x00020102), guids);
    map.addStream(substgName(0x00030102), entries);
    map.addStream(substgName(0x00040102), strings);
    for (auto it = buckets.cbegin(); it != buckets.cend(); ++it)
        map.addStream(substgName(it.key() << 16 | 0x0102), it.value());
}

QByteArray Writer::write(const Message &message)
{
    CfbStorage root;
    root.clsid = MailMessageClsid;
    writeMessage(root, message, ObjectKind::TopMessage, 0);
    writeNameMap(root);
    return writeCompoundFile(root);
}

const PropValue *findNamed(const QList<std::pair<NamedKey, PropValue>> &named, const NamedKey &key)
{
    for (const auto &[k, v] : named)
        if (k == key)
            return &v;
    return nullptr;
}

QString textOf(const PropValue *v)
{
    if (!v || (v->type != PropType::Unicode && v->type != PropType::String8))
        return {};
    return v->value.toString();
}

} // namespace

size_t qHash(const NamedKey &key, size_t seed)
{
    if (const auto *lid = std::get_if<quint32>(&key.id))
        return qHashMulti(seed, key.propertySet, 0, *lid);
    return qHashMulti(seed, key.propertySet, 1, std::get<QString>(key.id));
}

const PropValue *PropertyBag::value(quint16 id) const
{
    const auto it = tagged.constFind(id);
    return it == tagged.constEnd() ? nullptr : &*it;
}

QString PropertyBag::string(quint16 id) const
{
    return textOf(value(id));
}

int PropertyBag::integer(quint16 id, int fallback) const
{
    const PropValue *v = value(id);
    if (!v || (v->type != PropType::Int32 && v->type != PropType::Int16))
        return fallback;
    return v->value.toInt();
}

void PropertyBag::set(quint16 id, PropValue v)
{
    tagged.insert(id, std::move(v));
}

void PropertyBag::setString(quint16 id, const QString &text)
{
    set(id, PropValue{PropType::Unicode, text});
}

void PropertyBag::setInteger(quint16 id, int number)
{
    set(id, PropValue{PropType::Int32, number});
}

bool PropertyBag::remove(quint16 id)
{
    return tagged.remove(id) > 0;
}

const PropValue *PropertyBag::namedValue(const NamedKey &key) const
{
    return findNamed(named, key);
}

QString PropertyBag::namedString(const NamedKey &key) const
{
    return textOf(namedValue(key));
}

void PropertyBag::setNamed(const NamedKey &key, PropValue v)
{
    for (auto &entry : named) {
        if (entry.first == key) {
            entry.second = std::move(v);
            return;
        }
    }
    named.append({key, std::move(v)});
}

QString Attachment::fileName() const
{
    const QString longName = props.string(tag::AttachLongFileName);
    return longName.isEmpty() ? props.string(tag::AttachFileName) : longName;
}

QString Attachment::displayName() const
{
    return props.string(tag::DisplayName);
}

int Attachment::method() const
{
    return props.integer(tag::AttachMethod, embedded ? AttachEmbedded : AttachByValue);
}

void Attachment::setFileName(const QString &name)
{
    props.setString(tag::AttachLongFileName, name);
}

Recipient Recipient::smtp(const QString &address, const QString &name, Type type)
{
    Recipient r;
    r.props.setString(tag::DisplayName, name.isEmpty() ? address : name);
    r.props.setString(tag::EmailAddress, address);
    r.props.setString(tag::AddressType, QStringLiteral("SMTP"));
    r.props.setString(tag::SmtpAddress, address);
    r.props.setInteger(tag::RecipientType, int(type));
    return r;
}

QByteArray write(const Message &message)
{
    return Writer().write(message);
}

Message read(const QByteArray &file)
{
    return Reader().read(file);
}

} // namespace msg
