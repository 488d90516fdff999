/*
 * Builds and parses the text form of entry ids. An id is the prefix, the kind as four decimal
 * digits, the store GUID as 32 upper-case hex digits in RFC 4122 byte order, and, for folders and
 * messages, the number as 16 upper-case hex digits.
 */
#include "mailstore/core/EntryId.h"

namespace mailstore {

namespace {
const QString Prefix = QStringLiteral("0000000051524F56");

QString guidHex(const QUuid &guid)
{
    return QString::fromLatin1(guid.toRfc4122().toHex().toUpper());
}
} // namespace

QString EntryId::toString() const
{
    QString id =
        Prefix + QStringLiteral("%1").arg(int(kind), 4, 10, QLatin1Char('0')) + guidHex(store);
    if (kind != EntryKind::Store)
        id += QStringLiteral("%1").arg(quint64(number), 16, 16, QLatin1Char('0')).toUpper();
    return id;
}

std::optional<EntryId> EntryId::parse(QStringView text)
{
    const qsizetype head = Prefix.size() + 4;
    // The head is 16 prefix characters plus 4 kind digits, so a store id has 52 characters and a
    // folder or message id has 68.
    if (text.size() != head + 32 && text.size() != head + 32 + 16)
        return std::nullopt;
    if (text.left(Prefix.size()).compare(Prefix, Qt::CaseInsensitive) != 0)
        return std::nullopt;
    bool ok = false;
    const int kind = text.mid(Prefix.size(), 4).toInt(&ok, 10);
    if (!ok || kind < 1 || kind > 3)
        return std::nullopt;
    const QByteArray raw = QByteArray::fromHex(text.mid(head, 32).toLatin1());
    for (const QChar c : text.mid(Prefix.size()))
        if (!isxdigit(c.toLatin1()))
            return std::nullopt;
    EntryId id;
    id.kind = EntryKind(kind);
    id.store = QUuid::fromRfc4122(raw);
    const bool hasNumber = text.size() == head + 32 + 16;
    // A store id must end after the GUID and any other kind must carry a number; a 52-character
    // folder id is refused.
    if ((id.kind == EntryKind::Store) == hasNumber)
        return std::nullopt;
    if (hasNumber) {
        id.number = qint64(text.mid(head + 32).toULongLong(&ok, 16));
        // Zero and numbers past the qint64 range, which wrap negative, are refused.
        if (!ok || id.number <= 0)
            return std::nullopt;
    }
    return id;
}

} // namespace mailstore
