/*
 * Reads a .msg file. The compound file is first loaded as a tree and the named property mapping is
 * taken from its root; then readMessage walks the message storage, its recipient and attachment
 * storages, and any embedded message storages recursively. For each object, readBag parses the
 * fixed-size entries of its property stream. Inline values are decoded from the entry itself;
 * other values are fetched by readVariable from the __substg1.0_ streams that indexStreams
 * collected. A code page passes from parent to child and is replaced by an object's own code page
 * property, and it decides how String8 values are decoded. Every inconsistency ends in fail, whose
 * location string grows as the walk descends.
 */
#include "mailstore/msg/CompoundFile.h"
#include "mailstore/msg/LittleEndian.h"
#include "mailstore/msg/MsgFile.h"
#include "mailstore/msg/MsgFormat.h"
#include "mailstore/msg/NamedPropertyMap.h"
#include "mailstore/msg/ValueCodec.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace msg {

namespace {

using namespace msg::detail;
using namespace msg::le;

// Indexes one storage's value streams by tag, and those of multi-valued properties by tag and
// value index, so that a property lookup does not scan the stream list. The pointers point into
// the storage's streams and stay valid only while that storage is unchanged.
struct StreamIndex {
    QHash<quint32, const QByteArray *> single;
    QHash<quint64, const QByteArray *> multi; // tag << 32 | value index
};

StreamIndex indexStreams(const CfbStorage &storage)
{
    StreamIndex index;
    for (const CfbStream &s : storage.streams) {
        // The prefix is compared case-insensitively, as compound file names are. Other streams,
        // such as the property stream, are ignored.
        if (!s.name.startsWith(SubstgPrefix, Qt::CaseInsensitive))
            continue;
        const QStringView rest = QStringView(s.name).mid(SubstgPrefix.size());
        quint32 tag = 0;
        quint32 item = 0;
        // A plain eight-digit suffix names a single value stream, so "0037001F" gives tag
        // 0x0037001F. A name of any other shape is skipped without error.
        if (parseHex8(rest, tag))
            index.single.insert(tag, &s.data);
        else if (rest.size() == 17 && rest[8] == u'-' && parseHex8(rest.left(8), tag) &&
                 parseHex8(rest.mid(9), item))
            index.multi.insert(quint64(tag) << 32 | item, &s.data);
    }
    return index;
}

// Carries an attachment's content out of readBag, because the content never goes into the property
// bag.
struct AttachmentContent {
    QByteArray data;                             // 0x37010102
    const CfbStorage *embeddedStorage = nullptr; // 0x3701000D
};

// Holds the named property mapping for one file; read fills it before any bag is read, so that
// readBag can resolve ids from 0x8000.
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

// Returns the value of a property that lives outside its 16-byte entry. `size` is the byte count
// declared in the entry, and it is checked against the actual stream, so a truncated or padded
// stream is an error rather than being accepted.
QVariant Reader::readVariable(const StreamIndex &streams, quint32 tag, quint32 size, int codepage,
                              const QString &where)
{
    const quint16 type = quint16(tag & 0xFFFF);
    // fail never returns, so the dereference runs only when the stream exists.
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
    // Strings are cut at their first null, so a stored terminator and anything after it are
    // dropped.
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
        // getGuid reads 16 bytes without checking bounds itself, so the length is checked here
        // first.
        if (s.size() != 16)
            fail(QStringLiteral("%1: the GUID %2 is not 16 bytes").arg(where, tagText(tag)));
        return getGuid(s.constData());
    }
    case PropType::MultiUnicode:
    case PropType::MultiString8:
    case PropType::MultiBinary: {
        // For these types the main stream holds only a table of lengths, one per value, and each
        // value sits in its own indexed stream.
        const QByteArray &lengths = stream(tag);
        if (size != quint64(lengths.size()))
            sizeMismatch(lengths.size());
        const bool binary = type == quint16(PropType::MultiBinary);
        // Binary length entries take 8 bytes and string ones take 4; only the first 4 bytes of
        // each entry are read as the length.
        const int width = binary ? 8 : 4;
        if (lengths.size() % width != 0)
            fail(QStringLiteral("%1: the length stream of %2 is not a whole number of entries")
                     .arg(where, tagText(tag)));
        QStringList strings;
        QList<QByteArray> blobs;
        // Example: a 12-byte table of Unicode lengths means three values, in the streams suffixed
        // -00000000 to -00000002.
        for (qsizetype i = 0; i < lengths.size() / width; ++i) {
            const quint32 length = get32(lengths.constData() + i * width);
            const auto it = streams.multi.constFind(quint64(tag) << 32 | quint64(i));
            if (it == streams.multi.constEnd())
                fail(QStringLiteral("%1: value %2 of property %3 has no stream")
                         .arg(where)
                         .arg(i)
                         .arg(tagText(tag)));
            const QByteArray &value = **it;
            // String values may declare their length with or without a terminator; binary values
            // must match their stream exactly.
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
        // Binary values come back as a QList<QByteArray>, strings as a QStringList.
        return binary ? QVariant::fromValue(blobs) : QVariant(strings);
    }
    // The stream is read as a packed array of fixed-size items of the base type, with MultiFlag
    // cleared.
    default: {
        const int width = fixedSize(type & ~MultiFlag);
        const QByteArray &s = stream(tag);
        if (size != quint64(s.size()))
            sizeMismatch(s.size());
        // Example: if the base type's fixedSize is 4, a 10-byte stream fails because 10 is not a
        // multiple of 4.
        if (s.size() % width != 0)
            fail(QStringLiteral("%1: the values of %2 are not a whole number of %3-byte items")
                     .arg(where, tagText(tag))
                     .arg(width));
        return decodeFixedList(s, type & ~MultiFlag);
    }
    }
}

// Parses one object's property stream: a header of the kind's size, then 16-byte entries holding a
// tag, flags and an 8-byte value or size. Tagged properties go into bag.tagged by id and named
// ones into bag.named in first-seen order. When `content` is given, it receives an attachment's
// data or embedded storage instead of the bag.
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
    // Example: a recipient stream of 40 bytes passes (8 + 2 × 16), and one of 41 bytes fails.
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
        // The Internet code page is scanned first and the message code page second, so the message
        // code page wins when both are present. Only the Int32 forms (type 0x0003) count, and
        // their value sits at offset 8 of the entry.
        for (qsizetype i = 0; i < count; ++i)
            if (get32(entries + 16 * i) == preferred)
                codepage = int(get32(entries + 16 * i + 8));
    }

    const StreamIndex streams = indexStreams(storage);
    PropertyBag bag;
    QSet<quint32> seen;
    // Gives each named key its position in bag.named, so two ids that the mapping resolves to the
    // same key update one entry instead of appending twice.
    QHash<NamedKey, qsizetype> namedAt;
    for (qsizetype i = 0; i < count; ++i) {
        const char *e = entries + 16 * i;
        const quint32 tag = get32(e);
        const quint16 id = quint16(tag >> 16);
        const quint16 type = quint16(tag & 0xFFFF);
        if (seen.contains(tag))
            fail(QStringLiteral("%1: property %2 appears twice").arg(where, tagText(tag)));
        seen.insert(tag);

        // Applies only to attachment objects that were given a content out-parameter. An object
        // type means the content is the embedded storage, and binary means bytes. Either way the
        // entry is kept out of the bag.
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
        // Ids from 0x8000 are kept only under their name, because their number depends on this
        // file's mapping.
        if (id >= FirstNamedId) {
            const auto it = m_names.constFind(id);
            if (it == m_names.constEnd())
                continue; // a named id without a name cannot be written back under any name
            key = &*it;
        }
        PropValue value;
        value.type = PropType(type);
        // Inline values are decoded from the eight value bytes of the entry. The others use the
        // entry's size field and a value stream.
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
    // Only names made of the prefix and exactly eight hex digits count. The list is ordered by
    // that number, not by name or directory order, and gaps in the numbering are allowed.
    QList<std::pair<quint32, const CfbStorage *>> found;
    for (const CfbStorage &s : storage.storages) {
        quint32 number = 0;
        if (s.name.startsWith(prefix, Qt::CaseInsensitive) &&
            parseHex8(QStringView(s.name).mid(prefix.size()), number))
            found.append({number, &s});
    }
    // The count is checked on what was found, before sorting; the count fields in the header play
    // no part.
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

// Reads one message object and, recursively, its recipients, attachments and embedded messages.
// `depth` counts embedding levels and `codepage` is the one inherited from the parent.
Message Reader::readMessage(const CfbStorage &storage, ObjectKind kind, int depth, int codepage,
                            const QString &where)
{
    Message message;
    message.props = readBag(storage, kind, codepage, where, nullptr);
    // The code page from the message's own properties (MessageCodepage before InternetCodepage,
    // Int32 only) becomes the default for its recipients and attachments.
    const PropValue *own = message.props.value(tag::MessageCodepage);
    if (!own)
        own = message.props.value(tag::InternetCodepage);
    if (own && own->type == PropType::Int32)
        codepage = own->value.toInt();

    const auto recipients = numberedStorages(storage, RecipPrefix, where, "recipients");
    message.recipients.reserve(recipients.size());
    // Recipients are numbered from 0 in the location text by their sorted position, not by the
    // number in their storage name.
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
        // An attachment counts as an embedded message only when the 0x3701 object entry found a
        // storage. Its method must then be 5, or, when no method is given, that storage must hold
        // a property stream.
        const bool isMessage =
            content.embeddedStorage &&
            (method ? method->value.toInt() == AttachEmbedded
                    : content.embeddedStorage->stream(PropertiesStream) != nullptr);
        if (isMessage) {
            // Example: with MaxEmbeddingDepth 32, a message at depth 32 that holds another
            // embedded message fails.
            if (depth + 1 > MaxEmbeddingDepth)
                fail(QStringLiteral("embedded messages nest deeper than %1 levels")
                         .arg(MaxEmbeddingDepth));
            attachment.embedded = std::make_shared<Message>(
                readMessage(*content.embeddedStorage, ObjectKind::EmbeddedMessage, depth + 1,
                            codepage, at + QStringLiteral(", embedded message")));
        } else {
            // Any other attachment keeps the binary content that was read, or stays empty when
            // there was none; an embedded storage that is not taken as a message is dropped.
            attachment.data = std::move(content.data);
        }
        message.attachments.append(std::move(attachment));
    }
    return message;
}

Message Reader::read(const QByteArray &file)
{
    // The tree must outlive the walk, because the stream index and AttachmentContent point into
    // it; readMessage copies everything out before this function returns.
    const CfbStorage root = readCompoundFile(file);
    m_names = readNameMap(root);
    // Code page 1252 decodes String8 values until a message gives its own.
    return readMessage(root, ObjectKind::TopMessage, 0, 1252, QStringLiteral("the message"));
}

} // namespace

Message read(const QByteArray &file)
{
    // Each call gets a fresh Reader, so no name mapping carries over from one file to the next.
    return Reader().read(file);
}

} // namespace msg
