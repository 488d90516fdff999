/*
 * Turns a Message into .msg bytes. writeMessage builds a CfbStorage tree and fills in defaults for
 * absent properties; writeBag lays out each object's property stream, and writeValue encodes one
 * entry and adds its value streams. The named-id mapping in m_names is shared by the message, its
 * recipients, attachments and embedded messages, so ids are assigned in first-use order across the
 * whole walk. The mapping must therefore be stored in the root only after every object is written,
 * just before writeCompoundFile serialises the tree. String8 values are written as Unicode.
 */
#include "mailstore/msg/CompoundFile.h"
#include "mailstore/msg/LittleEndian.h"
#include "mailstore/msg/MsgFile.h"
#include "mailstore/msg/MsgFormat.h"
#include "mailstore/msg/NamedPropertyMap.h"
#include "mailstore/msg/ValueCodec.h"

#include <QMap>

namespace msg {

namespace {

using namespace msg::detail;
using namespace msg::le;

constexpr quint32 PropFlags = 0x00000006; // readable and writable
constexpr quint32 StoreUnicodeOk = 0x00040000;
constexpr int MsgFlagRead = 0x00000001;
constexpr int MsgFlagHasAttach = 0x00000010;
constexpr int MapiMailUser = 6;
constexpr int MapiAttach = 7;
constexpr int DtMailUser = 0;

enum class ObjectEntry { None, EmbeddedMessage };

// The recipient and attachment counts that go into a message's property stream header; they stay
// zero for recipients and attachments.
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

    NamedIds m_names;
};

// Fills one 16-byte entry: the tag at offset 0 and the flags at 4. From offset 8 it holds either
// the inline value or the byte count of the value stream that this call adds to `storage`.
void Writer::writeValue(CfbStorage &storage, char *entry, quint16 id, const PropValue &value)
{
    quint16 type = quint16(value.type);
    if (!isKnownType(type))
        fail(QStringLiteral("property 0x%1 has the unknown type 0x%2")
                 .arg(hex(id, 4), hex(type, 4)));
    // String8 values are written under the Unicode type, so the entry's tag and the stream name
    // carry it; the QString value needs no conversion.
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
        // The size counts a two-byte terminator that the stream leaves out; "Hi" gives a 4-byte
        // stream and a size of 6.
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
        // The main stream is a length table with one entry per value. Binary entries are 8 bytes
        // wide, of which only the first 4 are filled.
        data = QByteArray(items.size() * width, '\0');
        for (qsizetype i = 0; i < items.size(); ++i) {
            QByteArray item = binary ? items.at(i).toByteArray()
                                     : utf16Bytes(items.at(i).toString()) + QByteArray(2, '\0');
            put32(data.data() + i * width, quint32(item.size()));
            storage.addStream(substgName(tag, quint32(i)), std::move(item));
        }
        // Example: three Unicode values give a 12-byte table, a size of 12, and the streams
        // -00000000 to -00000002.
        put32(entry + 8, quint32(data.size()));
        break;
    }
    default: {
        // The stream is a packed array of the base type's fixed-size items, each encoded in place.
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

// Writes one object's property stream. The header has the kind's size, followed by the tagged
// entries in ascending id order (QMap order), then the named ones ordered by their assigned id,
// then the embedded object entry when one is asked for.
void Writer::writeBag(CfbStorage &storage, const QMap<quint16, PropValue> &tagged,
                      const QList<std::pair<NamedKey, PropValue>> &named, ObjectKind kind,
                      Counts counts, ObjectEntry object)
{
    // idOf assigns ids on first use, so the order in which objects are written fixes the
    // numbering.
    QMap<quint16, const PropValue *> byName; // a key given twice: the later value wins
    for (const auto &[key, value] : named)
        byName.insert(m_names.idOf(key), &value);

    const int header = headerSize(kind);
    // The count includes the object entry so the stream is sized before any entry is written.
    // Three tagged, one named and an embedded message give 24 + 5 × 16 = 104 bytes for an
    // attachment's 8-byte header? No: 8 + 5 × 16 = 88 bytes.
    const qsizetype entries = tagged.size() + byName.size() + (object != ObjectEntry::None);
    QByteArray stream(header + entries * 16, '\0');
    if (kind == ObjectKind::TopMessage || kind == ObjectKind::EmbeddedMessage) {
        // Offsets 8 to 23 fit within both message header sizes; the top-level header's last 8
        // bytes stay zero.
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
        // An object entry holds 0xFFFFFFFF as its size, because its content is the
        // __substg1.0_3701000D storage rather than a stream.
        put32(entry + 8, 0xFFFFFFFF);
    }
    storage.addStream(PropertiesStream, std::move(stream));
}

// A value the caller gave is left alone, whatever its type.
void setIfAbsent(QMap<quint16, PropValue> &props, quint16 id, PropType type, const QVariant &v)
{
    if (!props.contains(id))
        props.insert(id, PropValue{type, v});
}

// Returns empty for an absent or non-string property, so defaults derived from it are skipped.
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
    // The test dot > 0 treats a leading dot as part of the base, so ".profile" has no extension.
    // Example: "Quarterly report.docx" becomes "QUARTE~1.DOC", and "a.txt" becomes "A.TXT".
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
    // The name is kept as it stands, upper-cased, only when filtering removed no character and it
    // already fits 8.3.
    if (cleanBase.size() == base.size() && cleanExt.size() == ext.size() && !base.isEmpty() &&
        base.size() <= 8 && ext.size() <= 3)
        return longName.toUpper();
    const QString stem =
        (cleanBase.isEmpty() ? QStringLiteral("ATTACH") : cleanBase.left(6)) + QStringLiteral("~1");
    return cleanExt.isEmpty() ? stem : stem + u'.' + cleanExt.left(3);
}

void Writer::writeMessage(CfbStorage &storage, const Message &message, ObjectKind kind, int depth)
{
    // depth grows by one per embedded message, so embedded messages that share each other in a
    // cycle recurse until this limit stops them.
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
    // The mask is taken from the caller's properties and always gets the Unicode bit, even over a
    // given value; a given mask of 0x1 becomes 0x40001.
    const PropValue *mask = message.props.value(tag::StoreSupportMask);
    props.insert(tag::StoreSupportMask,
                 PropValue{PropType::Int32,
                           int(quint32(mask ? mask->value.toLongLong() : 0) | StoreUnicodeOk)});
    writeBag(storage, props, message.props.named, kind,
             Counts{quint32(message.recipients.size()), quint32(message.attachments.size())},
             ObjectEntry::None);

    for (qsizetype i = 0; i < message.recipients.size(); ++i) {
        QMap<quint16, PropValue> r = message.recipients.at(i).props.tagged;
        // The defaults use the recipient's position in the list: the third recipient gets row id 2
        // and the storage __recip_version1.0_#00000002.
        setIfAbsent(r, tag::RowId, PropType::Int32, int(i));
        setIfAbsent(r, tag::RecipientType, PropType::Int32, 1);
        setIfAbsent(r, tag::ObjectType, PropType::Int32, MapiMailUser);
        setIfAbsent(r, tag::DisplayType, PropType::Int32, DtMailUser);
        const QString address = stringOf(r, tag::EmailAddress);
        if (!address.isEmpty()) {
            setIfAbsent(r, tag::AddressType, PropType::Unicode, QStringLiteral("SMTP"));
            setIfAbsent(r, tag::DisplayName, PropType::Unicode, address);
            // The SMTP address is filled in only when the address type, given or defaulted, is
            // SMTP, so an address of another type is not copied there.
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
        // A 0x3701 the caller put in the bag is dropped; the content comes only from `data` or
        // `embedded`.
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
            // The attachment's property stream carries the object entry, and the inner storage
            // gets the message class id and a full message one level deeper.
            writeBag(child, a, attachment.props.named, ObjectKind::Attachment, {},
                     ObjectEntry::EmbeddedMessage);
            CfbStorage &inner = child.addStorage(EmbeddedStorage, MailMessageClsid);
            writeMessage(inner, *attachment.embedded, ObjectKind::EmbeddedMessage, depth + 1);
        } else {
            // The content goes in as an ordinary binary property, so writeValue stores it in the
            // attachment's value stream.
            a.insert(tag::AttachDataBinary, PropValue{PropType::Binary, attachment.data});
            writeBag(child, a, attachment.props.named, ObjectKind::Attachment, {},
                     ObjectEntry::None);
        }
    }
}

QByteArray Writer::write(const Message &message)
{
    CfbStorage root;
    root.clsid = MailMessageClsid;
    writeMessage(root, message, ObjectKind::TopMessage, 0);
    // The mapping is written last, because ids are assigned while the objects are written.
    m_names.writeTo(root);
    return writeCompoundFile(root);
}

} // namespace

QByteArray write(const Message &message)
{
    // Each call gets a fresh Writer, so named ids start again at 0x8000 and the output depends on
    // the message alone.
    return Writer().write(message);
}

} // namespace msg
