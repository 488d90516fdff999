/*
 * Reads and builds the named property mapping kept in the NameIdStorage sub-storage. readNameMap
 * walks the entry stream, resolving each entry's set through two fixed indexes or the GUID stream
 * and its name through the string stream, keyed by FirstNamedId plus the entry's property index.
 * NamedIds hands out ids in order of first use. writeTo stores each key's list position as that
 * property index, so reading a written mapping returns the ids idOf gave.
 */
#include "mailstore/msg/NamedPropertyMap.h"

#include "mailstore/msg/LittleEndian.h"
#include "mailstore/msg/MsgFormat.h"
#include "mailstore/msg/ValueCodec.h"

#include <QMap>

#include <array>

namespace msg::detail {

using namespace msg::le;

namespace {

// Caps the key count so the largest index idOf hands out is 0x7FFE.
constexpr int MaxNamedProperties = 0x7FFF;
constexpr quint16 InvalidId = 0xFFFF;
// Where an entry's GUID comes from: the two MAPI sets have fixed indexes, the others count from
// FirstGuidStreamIndex through the GUID stream.
constexpr int GuidIndexMapi = 1;
constexpr int GuidIndexPublicStrings = 2;
constexpr int FirstGuidStreamIndex = 3;
constexpr quint32 NameHashBuckets = 0x1F;
// The streams of the mapping, by property tag.
constexpr quint32 GuidStreamTag = 0x00020102;
constexpr quint32 EntryStreamTag = 0x00030102;
constexpr quint32 StringStreamTag = 0x00040102;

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

} // namespace

NameMap readNameMap(const CfbStorage &root)
{
    NameMap names;
    const CfbStorage *storage = root.storage(NameIdStorage);
    // No mapping storage gives an empty map, and a missing stream inside it reads as empty.
    if (!storage)
        return names;
    auto streamData = [storage](quint32 tag) {
        const CfbStream *s = storage->stream(substgName(tag));
        return s ? s->data : QByteArray();
    };
    const QByteArray guids = streamData(GuidStreamTag);
    const QByteArray entries = streamData(EntryStreamTag);
    const QByteArray strings = streamData(StringStreamTag);
    if (guids.size() % 16 != 0)
        fail(QStringLiteral("the named property GUID stream is not a whole number of GUIDs"));
    if (entries.size() % 8 != 0)
        fail(QStringLiteral("the named property entry stream is not a whole number of entries"));
    QHash<quint32, QString> nameAt; // decoded once per offset, however many entries share it
    const qsizetype guidCount = guids.size() / 16;
    for (qsizetype i = 0; i < entries.size() / 8; ++i) {
        const char *e = entries.constData() + 8 * i;
        // Each 8-byte entry is a LID or string offset, then a word with the kind in bit 0, the
        // GUID index in bits 1-15 and the property index above. For example, 0x00050007 is a
        // string name in the first GUID-stream set, with id FirstNamedId + 5.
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
            // Entries sharing a string offset decode its name only once.
            auto cached = nameAt.constFind(idOrOffset);
            if (cached == nameAt.constEnd()) {
                // Widened to 64 bits so an offset near 0xFFFFFFFF cannot wrap past the check.
                if (quint64(idOrOffset) + 4 > quint64(strings.size()))
                    fail(QStringLiteral("named property entry %1 points to offset %2, outside the "
                                        "string stream (%3 bytes)")
                             .arg(i)
                             .arg(idOrOffset)
                             .arg(strings.size()));
                const quint32 length = get32(strings.constData() + idOrOffset);
                // The name is a 4-byte byte length followed by UTF-16 code units, so an odd length
                // is not a whole number of units.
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
        // An id reaching InvalidId does not fit, so the entry is skipped rather than failing.
        if (id >= InvalidId)
            continue;
        if (names.contains(quint16(id)))
            fail(QStringLiteral("named property 0x%1 has two names").arg(hex(id, 4)));
        names.insert(quint16(id), std::move(key));
    }
    return names;
}

quint16 NamedIds::idOf(const NamedKey &key)
{
    const auto it = m_ids.constFind(key);
    if (it != m_ids.constEnd())
        return *it;
    if (m_keys.size() >= MaxNamedProperties)
        fail(QStringLiteral("more than %1 named properties").arg(MaxNamedProperties));
    // The n-th new key gets FirstNamedId + n, and a key already seen keeps its id.
    const quint16 id = quint16(FirstNamedId + m_keys.size());
    m_keys.append(key);
    m_ids.insert(key, id);
    return id;
}

void NamedIds::writeTo(CfbStorage &root) const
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
            // Other property sets go into the GUID stream once each, on first use, so the first
            // gets index 3 and the next 4.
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
            // A string entry's first word is the offset of its length prefix.
            put32(entries.data() + 8 * i, quint32(strings.size()));
            QByteArray length(4, '\0');
            put32(length.data(), quint32(name.size()));
            strings += length + name;
            // Pads to a 4-byte boundary so the next name starts aligned: a 6-byte name plus its
            // prefix ends at 10 and gets 2 zero bytes.
            strings += QByteArray((4 - strings.size() % 4) % 4, '\0');
            // Hashes the UTF-16 bytes of the name, not its length prefix.
            hashId = nameCrc(name);
        } else {
            hashId = std::get<quint32>(key.id);
            put32(entries.data() + 8 * i, hashId);
        }
        put32(entries.data() + 8 * i + 4, indexAndKind);
        // Mixes the hash with the GUID index and kind, modulo 31. For LID 0x8233 in the MAPI set,
        // 0x8233 xor 2 is 33329, which mod 31 is 4, giving bucket 0x1004 and stream tag
        // 0x10040102.
        const quint32 bucket =
            0x1000 + (hashId ^ (guidIndex << 1 | (isString ? 1 : 0))) % NameHashBuckets;
        QByteArray item(8, '\0');
        put32(item.data(), hashId);
        put32(item.data() + 4, indexAndKind);
        buckets[bucket] += item;
    }
    CfbStorage &map = root.addStorage(NameIdStorage);
    map.addStream(substgName(GuidStreamTag), guids);
    map.addStream(substgName(EntryStreamTag), entries);
    map.addStream(substgName(StringStreamTag), strings);
    // QMap iterates by key, so bucket streams go in ascending tag order, and empty buckets get no
    // stream.
    for (auto it = buckets.cbegin(); it != buckets.cend(); ++it)
        map.addStream(substgName(it.key() << 16 | 0x0102), it.value());
}

} // namespace msg::detail
