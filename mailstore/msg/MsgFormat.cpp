/*
 * Implements the helpers that the message reader and writer share: header sizes per object kind,
 * error raising, and the hexadecimal naming and parsing of value streams.
 */
#include "mailstore/msg/MsgFormat.h"

namespace msg::detail {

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
    // Reached only for a value outside the enumeration, and falls back to the smallest header.
    return 8;
}

void fail(const QString &what)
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
        // Setting bit 0x20 folds 'A'-'F' onto 'a'-'f', so one range test covers both cases; digits
        // are tested on the unfolded value.
        const char16_t lower = u | 0x20;
        quint32 digit;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (lower >= u'a' && lower <= u'f')
            digit = 10 + (lower - u'a');
        else
            return false;
        // Eight digits of four bits fill exactly 32 bits, so this cannot overflow; "0037001F"
        // gives 0x0037001F.
        v = (v << 4) | digit;
    }
    out = v;
    return true;
}

} // namespace msg::detail
