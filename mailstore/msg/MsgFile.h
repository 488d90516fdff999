#pragma once

// Outlook message files (MS-OXMSG): a message's properties, recipients, attachments (by value or
// an embedded message) and named properties, written to and read from the bytes of a .msg file.

#include "mailstore/msg/MsgFormatError.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QUuid>
#include <QVariant>

#include <memory>
#include <utility>
#include <variant>

namespace msg {

// The property types that are read and written; other types in a file are skipped on reading.
// QVariant held by each: Int16, Int32, Error → int; Float → float; Double, AppTime → double;
// Currency (scaled by 10,000), Int64 → qint64; Boolean → bool; String8, Unicode → QString;
// SysTime → QDateTime (UTC, millisecond precision); Guid → QUuid; Binary → QByteArray;
// the multi-valued types → QList of the single type (QStringList, QList<QByteArray>, ...).
// String8 values are decoded with the message's code page (PR_MESSAGE_CODEPAGE, else
// PR_INTERNET_CPID, else Windows-1252) and always written as Unicode.
enum class PropType : quint16 {
    Int16 = 0x0002,
    Int32 = 0x0003,
    Float = 0x0004,
    Double = 0x0005,
    Currency = 0x0006,
    AppTime = 0x0007,
    Error = 0x000A,
    Boolean = 0x000B,
    Int64 = 0x0014,
    String8 = 0x001E,
    Unicode = 0x001F,
    SysTime = 0x0040,
    Guid = 0x0048,
    Binary = 0x0102,
    MultiInt16 = 0x1002,
    MultiInt32 = 0x1003,
    MultiFloat = 0x1004,
    MultiDouble = 0x1005,
    MultiCurrency = 0x1006,
    MultiAppTime = 0x1007,
    MultiInt64 = 0x1014,
    MultiString8 = 0x101E,
    MultiUnicode = 0x101F,
    MultiSysTime = 0x1040,
    MultiGuid = 0x1048,
    MultiBinary = 0x1102,
};

struct PropValue {
    PropType type = PropType::Unicode;
    QVariant value;
    friend bool operator==(const PropValue &, const PropValue &) = default;
};

// Property ids (the high 16 bits of a property tag) that this layer reads, writes or fills in.
namespace tag {
inline constexpr quint16 MessageClass = 0x001A;
inline constexpr quint16 Subject = 0x0037;
inline constexpr quint16 ClientSubmitTime = 0x0039;
inline constexpr quint16 SentRepresentingName = 0x0042;
inline constexpr quint16 SentRepresentingEmailAddress = 0x0065;
inline constexpr quint16 TransportMessageHeaders = 0x007D;
inline constexpr quint16 SenderName = 0x0C1A;
inline constexpr quint16 SenderEmailAddress = 0x0C1F;
inline constexpr quint16 RecipientType = 0x0C15;
inline constexpr quint16 MessageDeliveryTime = 0x0E06;
inline constexpr quint16 MessageFlags = 0x0E07;
inline constexpr quint16 AttachSize = 0x0E20;
inline constexpr quint16 AttachNumber = 0x0E21;
inline constexpr quint16 ObjectType = 0x0FFE;
inline constexpr quint16 Body = 0x1000;
inline constexpr quint16 Html = 0x1013;
inline constexpr quint16 RowId = 0x3000;
inline constexpr quint16 DisplayName = 0x3001;
inline constexpr quint16 AddressType = 0x3002;
inline constexpr quint16 EmailAddress = 0x3003;
inline constexpr quint16 CreationTime = 0x3007;
inline constexpr quint16 LastModificationTime = 0x3008;
inline constexpr quint16 StoreSupportMask = 0x340D;
inline constexpr quint16 AttachDataBinary = 0x3701; // also the embedded message (type Object)
inline constexpr quint16 AttachExtension = 0x3703;
inline constexpr quint16 AttachFileName = 0x3704;
inline constexpr quint16 AttachMethod = 0x3705;
inline constexpr quint16 AttachLongFileName = 0x3707;
inline constexpr quint16 RenderingPosition = 0x370B;
inline constexpr quint16 AttachMimeTag = 0x370E;
inline constexpr quint16 DisplayType = 0x3900;
inline constexpr quint16 SmtpAddress = 0x39FE;
inline constexpr quint16 InternetCodepage = 0x3FDE;
inline constexpr quint16 MessageCodepage = 0x3FFD;
} // namespace tag

// The GUIDs of MAPI's own property sets: {XXXXXXXX-0000-0000-C000-000000000046}.
[[nodiscard]] inline QUuid mapiGuid(uint data1)
{
    return QUuid(data1, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
}

// Well-known property sets of named properties.
namespace propset {
inline const QUuid Mapi = mapiGuid(0x00020328);
inline const QUuid PublicStrings = mapiGuid(0x00020329);
inline const QUuid Appointment = mapiGuid(0x00062002);
inline const QUuid Task = mapiGuid(0x00062003);
inline const QUuid Address = mapiGuid(0x00062004);
inline const QUuid Common = mapiGuid(0x00062008);
} // namespace propset

// The class id of a message storage (CLSID_MailMessage), set on the root storage of files written.
inline const QUuid MailMessageClsid = mapiGuid(0x00020D0B);

// A named property's name: a property set and a number (LID) or a string.
struct NamedKey {
    QUuid propertySet;
    std::variant<quint32, QString> id;
    friend bool operator==(const NamedKey &, const NamedKey &) = default;
};
// Lets NamedKey be a QHash or QSet key.
[[nodiscard]] size_t qHash(const NamedKey &key, size_t seed = 0);

struct PropertyBag {
    QMap<quint16, PropValue> tagged; // by property id; ids from 0x8000 on are named, not here
    QList<std::pair<NamedKey, PropValue>> named; // at most one entry per key

    // The property, or null when absent. Valid until the bag changes.
    [[nodiscard]] const PropValue *value(quint16 id) const;
    // The text of a String8 or Unicode property; empty when absent or of another type.
    [[nodiscard]] QString string(quint16 id) const;
    // The number of an Int16 or Int32 property, or `fallback` when absent or of another type.
    [[nodiscard]] int integer(quint16 id, int fallback = 0) const;
    // Sets (replaces) a property.
    void set(quint16 id, PropValue v);
    void setString(quint16 id, const QString &text); // as Unicode
    void setInteger(quint16 id, int number);         // as Int32
    // Removes a property; returns whether it was there.
    bool remove(quint16 id);

    // The named property, or null when absent. Valid until the bag changes.
    [[nodiscard]] const PropValue *namedValue(const NamedKey &key) const;
    // The text of a named String8 or Unicode property; empty when absent or of another type.
    [[nodiscard]] QString namedString(const NamedKey &key) const;
    // Sets (replaces) a named property, keeping its place in `named` when it was there.
    void setNamed(const NamedKey &key, PropValue v);
};

struct Message;

struct Attachment {
    PropertyBag props; // never holds 0x3701: the content lives in `data` or `embedded`
    QByteArray data;   // the content of an attachment by value
    // An embedded message; null for other attachments. Copies of an Attachment share it.
    std::shared_ptr<Message> embedded;

    // The long file name (0x3707), else the short one (0x3704); empty when neither is set.
    [[nodiscard]] QString fileName() const;
    [[nodiscard]] QString displayName() const; // 0x3001
    // 0x3705: 1 by value, 5 an embedded message; when absent 5 if `embedded` is set, else 1.
    [[nodiscard]] int method() const;
    // Sets the long file name; write() derives the short name, extension and display name.
    void setFileName(const QString &name);
};

// Display name 0x3001, address 0x3003, address type 0x3002 ("SMTP"), recipient type 0x0C15
// (1 To, 2 Cc, 3 Bcc), SMTP address 0x39FE.
struct Recipient {
    PropertyBag props;

    enum class Type { To = 1, Cc = 2, Bcc = 3 };
    // An SMTP recipient of that type; the display name is the address when empty.
    [[nodiscard]] static Recipient smtp(const QString &address, const QString &name = {},
                                        Type type = Type::To);
};

struct Message {
    PropertyBag props;
    QList<Recipient> recipients;
    QList<Attachment> attachments;

    // The message class, subject and plain-text body: empty when absent or not text. The setters
    // store Unicode.
    [[nodiscard]] QString messageClass() const { return props.string(tag::MessageClass); }
    [[nodiscard]] QString subject() const { return props.string(tag::Subject); }
    [[nodiscard]] QString body() const { return props.string(tag::Body); }
    void setMessageClass(const QString &text) { props.setString(tag::MessageClass, text); }
    void setSubject(const QString &text) { props.setString(tag::Subject, text); }
    void setBody(const QString &text) { props.setString(tag::Body, text); }
};

// Embedded messages nest at most this deep (a top-level message is level 0).
inline constexpr int MaxEmbeddingDepth = 32;

// Returns a complete .msg file (a compound file with the root class id MailMessageClsid). Besides
// the given properties it writes, only where absent: the message class "IPM.Note",
// PR_MESSAGE_FLAGS read (and has-attachments when there are any), PR_ATTACH_METHOD,
// PR_RENDERING_POSITION -1, PR_ATTACH_NUM, the attachment's short file name, extension and display
// name derived from the long file name, PR_ROWID, PR_RECIPIENT_TYPE To, address type "SMTP" and
// the SMTP address for recipients with an address, PR_OBJECT_TYPE and PR_DISPLAY_TYPE; and it
// always sets the Unicode bit in PR_STORE_SUPPORT_MASK, because strings are written as Unicode.
// Named properties of the message, its recipients, attachments and embedded messages share one
// mapping, ids from 0x8000 in order of first use. Throws MsgFormatError for a tagged id from
// 0x8000 on, a PropType outside the enumeration, embedded messages nested deeper than
// MaxEmbeddingDepth (or a cycle of them), more than 2048 recipients or attachments in one
// message, or more than 0x7FFF named properties. The output depends on the message alone, and
// write(read(write(m))) equals write(m): saving what was loaded never drifts.
[[nodiscard]] QByteArray write(const Message &message);

// Reads a .msg file, also one written by other tools (String8 and Unicode strings, any directory
// order, version 3 or 4 compound files). Skipped on reading: properties of types not in PropType,
// ids from 0x8000 that the named property mapping does not name, the content of storage
// attachments (method 6). Strings end at their first null character. The counts in the property
// stream headers are not trusted: recipients and attachments are the storages found. Throws
// MsgFormatError naming what is wrong for anything malformed or hostile: see readCompoundFile for
// the container, and here a missing or bad property stream (header, length), a property given
// twice, a value stream that is missing or whose size disagrees with its entry, a named property
// entry pointing outside the GUID or string stream, more than 2048 recipients or attachments in
// one message, embedded messages nested deeper than MaxEmbeddingDepth.
[[nodiscard]] Message read(const QByteArray &file);

} // namespace msg
