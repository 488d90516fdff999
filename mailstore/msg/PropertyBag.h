#pragma once

// The properties of a message file's objects: their types and values, the property ids and
// property sets this layer knows by name, and the bag that holds an object's tagged and named
// properties.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QUuid>
#include <QVariant>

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

} // namespace msg
