#pragma once

// The layout of the message layer that the reader, the writer and the named property map share:
// storage and stream names, property entry sizes, object limits and the error they throw.
// Internal to mailstore/msg/.

#include "mailstore/msg/MsgFormatError.h"

#include <QString>
#include <QStringView>

namespace msg::detail {

inline constexpr quint16 TypeObject = 0x000D;
inline constexpr quint16 MultiFlag = 0x1000;
// Recipients or attachments of one message, either way.
inline constexpr int MaxObjects = 2048;
inline constexpr quint16 FirstNamedId = 0x8000;
inline constexpr int AttachByValue = 1;
inline constexpr int AttachEmbedded = 5;

inline const QString PropertiesStream = QStringLiteral("__properties_version1.0");
inline const QString NameIdStorage = QStringLiteral("__nameid_version1.0");
inline const QString SubstgPrefix = QStringLiteral("__substg1.0_");
inline const QString RecipPrefix = QStringLiteral("__recip_version1.0_#");
inline const QString AttachPrefix = QStringLiteral("__attach_version1.0_#");
inline const QString EmbeddedStorage = QStringLiteral("__substg1.0_3701000D");

// The objects that hold a property stream; each has a header of its own size before the entries.
enum class ObjectKind { TopMessage, EmbeddedMessage, Recipient, Attachment };
[[nodiscard]] int headerSize(ObjectKind kind);

// Throws MsgFormatError with "message file: " and `what`.
[[noreturn]] void fail(const QString &what);

// `v` in upper-case hexadecimal, padded with zeros to `digits`.
[[nodiscard]] QString hex(quint64 v, int digits);
// "0x" and the eight digits of a property tag, as messages name one.
[[nodiscard]] QString tagText(quint32 tag);

// The value stream of a property ("__substg1.0_0037001F"), and of one value of a multi-valued
// property ("__substg1.0_1003101F-00000002").
[[nodiscard]] QString substgName(quint32 tag);
[[nodiscard]] QString substgName(quint32 tag, quint32 index);

// Reads exactly eight hexadecimal digits of either case into `out`; false (and `out` unchanged)
// for anything else.
[[nodiscard]] bool parseHex8(QStringView text, quint32 &out);

} // namespace msg::detail
