/*
 * Splits vCard text into content lines, joining continuation lines while keeping each line's raw
 * folded form. It breaks an unfolded line into group, name, parameters and value, and writes lines
 * back folded at 75 octets, with the value escapes of vCard 3.0 or 4.0. splitLines and partsOf
 * read a line as written; writtenLine, escapeText and escapeComponent build a replacement line. In
 * both scanners a double quote toggles a quoted state, so a colon or semicolon inside a quoted
 * parameter value never splits the line.
 */
#include "mailstore/vdir/VCardLines.h"

#include "mailstore/vdir/ItemTextPrivate.h"

#include <QByteArray>

#include <algorithm>

namespace mailstore::vdir::detail {

namespace {

// Joins a continuation to its line's raw text, so a kept line is written back with CRLF folds
// whatever line ends the file used.
const QString Crlf = QStringLiteral("\r\n");

// Splits `text` at `separator`s outside double quotes.
QStringList splitOutsideQuotes(const QString &text, QChar separator)
{
    // A quote toggles the state but stays in the part, while the separator is dropped. Example:
    // a;b="x;y";c gives a, b="x;y" and c. Empty input gives one empty part.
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

// Folds a line after at most 75 octets, never inside a UTF-8 sequence.
QString fold(const QString &line)
{
    const QByteArray utf8 = line.toUtf8();
    QByteArray out;
    qsizetype lineBytes = 0;
    // Steps one UTF-8 sequence at a time. The lead byte gives its length: 4 from 0xF0, 3 from
    // 0xE0, 2 from 0xC0, else 1. The length is cut to the bytes left, so a truncated sequence at
    // the end cannot overrun.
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
        // Folds before a sequence that would pass 75 octets, and the new line starts at 1 for its
        // leading space. Example: 80 ASCII characters give 75 octets, a fold, then the space and 5
        // more octets.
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
    // A trailing CR is dropped, so LF and CRLF files split alike. A line starting with a space or
    // tab continues the previous one: raw keeps it whole after a CRLF, and text drops its first
    // whitespace character. With no line before it, such a line starts a line of its own. Blank
    // lines are skipped.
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
    // Finds the first colon outside quotes. A colon at index 0 (no name) or no colon at all means
    // the text is not a property.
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
    // The name is the first part, and a dot in it splits off the group: item1.TEL gives group
    // item1 and name TEL.
    QString name = head.takeFirst();
    if (const qsizetype dot = name.indexOf(u'.'); dot >= 0) {
        parts.group = name.left(dot);
        name = name.mid(dot + 1);
    }
    parts.name = name.toUpper();
    if (parts.name.isEmpty())
        return std::nullopt;
    // A parameter without = is kept with an empty name and its whole text as value, as in
    // TEL;CELL:…. Named parameters get upper-case names, and their values stay as written, quotes
    // included.
    for (const QString &param : head) {
        const qsizetype eq = param.indexOf(u'=');
        if (eq < 0)
            parts.params.append({QString(), param});
        else
            parts.params.append({param.left(eq).toUpper(), param.mid(eq + 1)});
    }
    return parts;
}

QString writtenLine(QString text)
{
    // Drops every trailing CR and LF before folding, so callers may pass a line with or without
    // its end.
    while (text.endsWith(u'\n') || text.endsWith(u'\r'))
        text.chop(1);
    return fold(text);
}

QString unquoted(const QString &value)
{
    // Strips a single pair, and only when both ends are quotes; a lone quote stays.
    return value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"')
               ? value.mid(1, value.size() - 2)
               : value;
}

QString escapeText(const QString &text, VCardVersion version)
{
    QString out;
    for (QChar ch : plainLineBreaks(text)) {
        // Backslash and comma are escaped in both versions, semicolon only in 3.0. A line break
        // becomes the two characters backslash and n.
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
        // Semicolon is always escaped here, since it separates the components of N, ADR and ORG in
        // every version.
        if (ch == u'\\' || ch == u',' || ch == u';')
            out += u'\\';
        out += ch == u'\n' ? QStringLiteral("\\n") : QString(ch);
    }
    return out;
}

} // namespace mailstore::vdir::detail
