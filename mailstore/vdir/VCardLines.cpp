#include "mailstore/vdir/VCardLines.h"

#include "mailstore/vdir/ItemTextPrivate.h"

#include <QByteArray>
#include <QRegularExpression>

#include <algorithm>

namespace mailstore::vdir::detail {

namespace {

const QString Crlf = QStringLiteral("\r\n");

// Splits `text` at `separator`s outside double quotes.
QStringList splitOutsideQuotes(const QString &text, QChar separator)
{
    QStringList parts;
    QString current;
    bool quoted = false;
    for (QChar ch : text) {
        if (ch == u'"')
            quoted = !quoted;
        if (ch == separator && !quoted) {
            parts.append(current);
            current.clear();
        } else {
            current += ch;
        }
    }
    parts.append(current);
    return parts;
}

// The 4.0 form belcard reads of a value's escapes. `keepSemicolons`: a compound value (N, ADR,
// ORG), where "\;" is a semicolon inside a component; elsewhere it is a plain ";". `escapeCommas`:
// a value that is not a list (FN, TITLE, NOTE, ORG's components), where a comma is plain text.
// Any other escaped character stands for itself, and control characters (never valid) go.
QString normalEscapes(const QString &value, bool keepSemicolons, bool escapeCommas)
{
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar ch = value.at(i);
        if (ch == u'\\' && i + 1 < value.size()) {
            const QChar next = value.at(++i);
            if (next == u'\\' || next == u',' || next == u'n' || next == u'N' ||
                (next == u';' && keepSemicolons))
                out += QString(ch) + next;
            else
                out += next;
        } else if (ch == u',' && escapeCommas) {
            out += QStringLiteral("\\,");
        } else if (ch.unicode() >= 0x20 || ch == u'\t') {
            out += ch;
        }
    }
    return out;
}

// A date written with dashes (vCard 3.0: 1980-01-02, --01-02, 1980-01-02T10:00:00Z) in the
// basic form of vCard 4.0.
QString basicDate(const QString &value)
{
    static const QRegularExpression full(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})(T[0-9:]+(Z|[+-][0-9:]+)?)?$"));
    static const QRegularExpression noYear(QStringLiteral("^--(\\d{2})-(\\d{2})$"));
    if (const auto m = full.match(value); m.hasMatch())
        return m.captured(1) + m.captured(2) + m.captured(3) + m.captured(4).remove(u':');
    if (const auto m = noYear.match(value); m.hasMatch())
        return QStringLiteral("--") + m.captured(1) + m.captured(2);
    return value;
}

QString mediaTypeOf(const QString &format)
{
    if (format.contains(u'/'))
        return format.toLower();
    if (format.compare(QLatin1String("JPG"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("image/jpeg");
    return QStringLiteral("image/") + format.toLower();
}

// Folds a line after at most 75 octets, never inside a UTF-8 sequence.
QString fold(const QString &line)
{
    const QByteArray utf8 = line.toUtf8();
    QByteArray out;
    qsizetype lineBytes = 0;
    for (qsizetype i = 0; i < utf8.size();) {
        qsizetype len = 1;
        const auto lead = uchar(utf8[i]);
        if (lead >= 0xF0)
            len = 4;
        else if (lead >= 0xE0)
            len = 3;
        else if (lead >= 0xC0)
            len = 2;
        len = std::min(len, utf8.size() - i);
        if (lineBytes + len > 75) {
            out += "\r\n ";
            lineBytes = 1;
        }
        out += utf8.mid(i, len);
        lineBytes += len;
        i += len;
    }
    return QString::fromUtf8(out);
}

} // namespace

QList<Line> splitLines(const QString &text)
{
    QList<Line> lines;
    for (QString physical : text.split(u'\n')) {
        if (physical.endsWith(u'\r'))
            physical.chop(1);
        if (!lines.isEmpty() && !physical.isEmpty() &&
            (physical.at(0) == u' ' || physical.at(0) == u'\t')) {
            lines.last().raw += Crlf + physical;
            lines.last().text += physical.mid(1);
        } else if (!physical.trimmed().isEmpty()) {
            lines.append({physical, physical});
        }
    }
    return lines;
}

std::optional<Parts> partsOf(const QString &text)
{
    bool quoted = false;
    qsizetype colon = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == u'"')
            quoted = !quoted;
        else if (text.at(i) == u':' && !quoted) {
            colon = i;
            break;
        }
    }
    if (colon <= 0)
        return std::nullopt;
    Parts parts;
    parts.value = text.mid(colon + 1);
    QStringList head = splitOutsideQuotes(text.left(colon), u';');
    QString name = head.takeFirst();
    if (const qsizetype dot = name.indexOf(u'.'); dot >= 0) {
        parts.group = name.left(dot);
        name = name.mid(dot + 1);
    }
    parts.name = name.toUpper();
    if (parts.name.isEmpty())
        return std::nullopt;
    for (const QString &param : head) {
        const qsizetype eq = param.indexOf(u'=');
        if (eq < 0)
            parts.params.append({QString(), param});
        else
            parts.params.append({param.left(eq).toUpper(), param.mid(eq + 1)});
    }
    return parts;
}

QString belcardForm(const Parts &p)
{
    QStringList types;
    QStringList params;
    bool base64 = false;
    for (const auto &[pname, pvalue] : p.params) {
        if (pname.isEmpty() || pname == u"TYPE") {
            for (const QString &t : unquoted(pvalue).split(u',', Qt::SkipEmptyParts))
                types.append(t);
        } else if (pname == u"ENCODING") {
            base64 = pvalue.compare(QLatin1String("b"), Qt::CaseInsensitive) == 0 ||
                     pvalue.compare(QLatin1String("BASE64"), Qt::CaseInsensitive) == 0;
        } else if (pname != u"CHARSET") {
            params.append(pname + u'=' + pvalue);
        }
    }
    QString value = p.value;
    if (p.name == u"PHOTO" && base64) {
        value.remove(u' ');
        value = QStringLiteral("data:") +
                mediaTypeOf(types.isEmpty() ? QStringLiteral("JPEG") : types.first()) +
                QStringLiteral(";base64,") + value;
        types.clear();
    } else if (p.name == u"FN" || p.name == u"TITLE" || p.name == u"NOTE" || p.name == u"UID") {
        value = normalEscapes(value, false, true);
    } else if (p.name == u"N" || p.name == u"ADR" || p.name == u"ORG") {
        QStringList components = splitUnescaped(value, u';');
        if (p.name != u"ORG")
            components.resize(p.name == u"N" ? 5 : 7);
        for (QString &c : components)
            c = normalEscapes(c, true, p.name == u"ORG");
        value = components.join(u';');
    } else if (p.name == u"CATEGORIES") {
        value = normalEscapes(value, false, false);
    } else if (p.name == u"BDAY") {
        value = basicDate(value);
    }
    QString line = p.group.isEmpty() ? p.name : p.group + u'.' + p.name;
    if (types.size() == 1)
        line += QStringLiteral(";TYPE=") + types.first();
    else if (types.size() > 1)
        line += QStringLiteral(";TYPE=\"") + types.join(u',') + u'"';
    for (const QString &param : params)
        line += u';' + param;
    return line + u':' + value;
}

QString writtenLine(QString belcardText)
{
    while (belcardText.endsWith(u'\n') || belcardText.endsWith(u'\r'))
        belcardText.chop(1);
    return fold(belcardText);
}

QString unquoted(const QString &value)
{
    return value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"')
               ? value.mid(1, value.size() - 2)
               : value;
}

QStringList splitUnescaped(const QString &text, QChar separator)
{
    QStringList parts;
    QString current;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (ch == u'\\' && i + 1 < text.size()) {
            current += ch;
            current += text.at(++i);
        } else if (ch == separator) {
            parts.append(current);
            current.clear();
        } else {
            current += ch;
        }
    }
    parts.append(current);
    return parts;
}

QString unescape(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (ch == u'\\' && i + 1 < text.size()) {
            const QChar next = text.at(++i);
            out += next == u'n' || next == u'N' ? QChar(u'\n') : next;
        } else {
            out += ch;
        }
    }
    return out;
}

QString escapeText(const QString &text, VCardVersion version)
{
    QString out;
    for (QChar ch : plainLineBreaks(text)) {
        if (ch == u'\\' || ch == u',' || (ch == u';' && version == VCardVersion::V3))
            out += u'\\';
        out += ch == u'\n' ? QStringLiteral("\\n") : QString(ch);
    }
    return out;
}

QString escapeComponent(const QString &text)
{
    QString out;
    for (QChar ch : plainLineBreaks(text)) {
        if (ch == u'\\' || ch == u',' || ch == u';')
            out += u'\\';
        out += ch == u'\n' ? QStringLiteral("\\n") : QString(ch);
    }
    return out;
}

} // namespace mailstore::vdir::detail
