/*
 * Splits an IMAP server's byte stream into parsed responses and quotes mailbox names for commands.
 * feed appends bytes and drops responses already taken. next scans lines from m_start, skipping
 * each literal and putting "{…} " in its place in the joined text, then parses the result. It
 * moves m_start only when a whole response has been parsed. Any limit breach or malformed line
 * goes through garbage, which empties the buffer and records a reason; feed and next then do
 * nothing until clear.
 */
#include "mailstore/transport/ImapResponse.h"

#include <algorithm>

namespace mailstore::imap {

namespace {

// The status names; next refuses a numbered response that carries one of them.
bool isStatus(const QByteArray &name)
{
    return name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH";
}

bool isTagChar(char c)
{
    // Atom characters but "+" (RFC 3501 "tag"), without the list wildcards and brackets.
    return c > 0x20 && c < 0x7f && c != '(' && c != ')' && c != '{' && c != '%' && c != '*' &&
           c != '"' && c != '\\' && c != ']' && c != '+';
}

// A count of at most 10 digits that fits 32 bits, or nothing.
std::optional<quint32> count(const QByteArray &word)
{
    // Leading zeros pass, so "0005" gives 5. "4294967296" has ten digits but does not fit 32 bits,
    // so it gives nothing, as do "-1" and "".
    if (word.isEmpty() || word.size() > 10 ||
        !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const qulonglong value = word.toULongLong();
    if (value > 0xffffffffULL)
        return std::nullopt;
    return quint32(value);
}

// The first word of `text` and the rest after one space.
std::pair<QByteArray, QByteArray> firstWord(const QByteArray &text)
{
    // "OK done" gives ("OK", "done"). With no space, the rest is empty. Only one space is taken,
    // so callers trim the rest where needed.
    const qsizetype space = text.indexOf(' ');
    if (space < 0)
        return {text, {}};
    return {text.left(space), text.mid(space + 1)};
}

QByteArrayList capabilityList(const QByteArray &words)
{
    QByteArrayList list;
    // Runs of spaces produce empty words, and these are skipped: "imap4rev1  idle" yields
    // IMAP4REV1 and IDLE.
    for (const QByteArray &word : words.split(' '))
        if (!word.isEmpty())
            list.append(word.toUpper());
    return list;
}

// The literal size a line ends with ("{12}" or "{12+}"), or nothing. A brace that opens a
// literal with no valid size makes `bad` true.
std::optional<qsizetype> literalAtEnd(QByteArrayView line, bool &bad)
{
    if (!line.endsWith('}'))
        return std::nullopt;
    // A "}" with no "{" before it is ordinary text, not a literal.
    const qsizetype open = line.lastIndexOf('{');
    if (open < 0)
        return std::nullopt;
    // The slice lies between the braces: "BODY[] {12}" gives "12". "{}" and "{x}" fail count and
    // set bad.
    QByteArrayView digits = line.sliced(open + 1, line.size() - open - 2);
    if (digits.endsWith('+'))
        digits.chop(1);
    const std::optional<quint32> size = count(digits.toByteArray());
    if (!size) {
        bad = true;
        return std::nullopt;
    }
    return qsizetype(*size);
}

} // namespace

void ResponseReader::feed(QByteArrayView bytes)
{
    // After garbage, incoming bytes are dropped.
    if (!m_why.isEmpty())
        return;
    // Drop what was read, so the buffer holds only the response being read.
    if (m_start > 0) {
        m_buffer.remove(0, m_start);
        m_start = 0;
    }
    m_buffer.append(bytes);
}

void ResponseReader::clear()
{
    m_buffer.clear();
    m_start = 0;
    m_why.clear();
}

ResponseReader::Step ResponseReader::garbage(const QString &why)
{
    m_why = why;
    m_buffer.clear();
    m_start = 0;
    return Step::Garbage;
}

ResponseReader::Step ResponseReader::next(Response &out)
{
    if (!m_why.isEmpty())
        return Step::Garbage;
    // The lines of one response with its literals left out, joined by a space.
    QByteArray line;
    // at walks over lines and literals while m_start stays put. A NeedMore therefore consumes
    // nothing, and the next call rescans from the same start.
    qsizetype at = m_start;
    for (;;) {
        const qsizetype end = m_buffer.indexOf('\n', at);
        const qsizetype lineBytes = (end < 0 ? m_buffer.size() : end) - at;
        // Checked before the line end is found, so a line that never ends stops the reader once it
        // passes the limit, instead of growing the buffer.
        if (lineBytes > MaxLineBytes)
            return garbage(QStringLiteral("a line longer than %1 bytes").arg(MaxLineBytes));
        if (end < 0)
            return Step::NeedMore;
        QByteArrayView piece(m_buffer.constData() + at, lineBytes);
        // Only a final CR is stripped; a CR inside the line fails the control check below, while a
        // tab passes it.
        if (piece.endsWith('\r'))
            piece.chop(1);
        if (std::any_of(piece.begin(), piece.end(), [](char c) {
                return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
            }))
            return garbage(QStringLiteral("a control character in a response"));
        bool bad = false;
        const std::optional<qsizetype> literal = literalAtEnd(piece, bad);
        if (bad)
            return garbage(QStringLiteral("a literal without a valid size"));
        if (!literal) {
            line += piece;
            at = end + 1;
            break;
        }
        if (*literal > MaxLiteralBytes)
            return garbage(QStringLiteral("a literal larger than %1 bytes").arg(MaxLiteralBytes));
        // For "* 1 FETCH (BODY[] {5}\r\nhello)\r\n", the first piece adds "* 1 FETCH (BODY[] {…} "
        // and at jumps past "hello" to ")". That piece has no literal, so the line becomes "* 1
        // FETCH (BODY[] {…} )".
        line += piece.first(piece.lastIndexOf('{'));
        line += "{…} ";
        at = end + 1 + *literal;
        if (at - m_start > MaxResponseBytes)
            return garbage(QStringLiteral("a response larger than %1 bytes").arg(MaxResponseBytes));
        // Not all of the literal's bytes have arrived yet.
        if (at > m_buffer.size())
            return Step::NeedMore;
    }
    // Covers every line and literal from m_start to the end of the last line.
    if (at - m_start > MaxResponseBytes)
        return garbage(QStringLiteral("a response larger than %1 bytes").arg(MaxResponseBytes));

    Response response;
    auto [first, rest] = firstWord(line);
    // "+ ready" gives a continuation whose text is "ready".
    if (first == "+") {
        response.kind = Response::Kind::Continuation;
        response.text = rest.trimmed();
    } else {
        QByteArray name;
        if (first == "*") {
            response.kind = Response::Kind::Untagged;
            std::tie(name, rest) = firstWord(rest);
            // "* 5 EXISTS" gives number 5 and name EXISTS; "* OK ..." has no number.
            if (!name.isEmpty() && name.front() >= '0' && name.front() <= '9') {
                response.number = count(name);
                if (!response.number)
                    return garbage(QStringLiteral("a count that is no 32-bit number"));
                std::tie(name, rest) = firstWord(rest);
            }
        } else {
            // The tag must be at least one tag character, so a line such as "(x OK" is garbage.
            if (first.isEmpty() || !std::all_of(first.begin(), first.end(), isTagChar))
                return garbage(QStringLiteral("a line that is no IMAP response"));
            response.kind = Response::Kind::Tagged;
            response.tag = first;
            std::tie(name, rest) = firstWord(rest);
        }
        response.name = name.toUpper();
        if (response.name.isEmpty() ||
            !std::all_of(response.name.begin(), response.name.end(),
                         [](char c) { return (c >= 'A' && c <= 'Z') || c == '.' || c == '-'; }))
            return garbage(QStringLiteral("a response without a valid name"));
        // Only these three may end a command; "a1 BYE" is garbage.
        if (response.kind == Response::Kind::Tagged && response.name != "OK" &&
            response.name != "NO" && response.name != "BAD")
            return garbage(QStringLiteral("a command's end that is not OK, NO or BAD"));
        if (response.number && isStatus(response.name))
            return garbage(QStringLiteral("a numbered status response"));
        // "OK [UIDVALIDITY 7] ready" gives code "UIDVALIDITY 7" and text "ready". A "[CAPABILITY
        // IMAP4rev1 IDLE]" code also fills capabilities.
        if (isStatus(response.name) && rest.startsWith('[')) {
            const qsizetype close = rest.indexOf(']');
            if (close < 0)
                return garbage(QStringLiteral("a response code without its \"]\""));
            response.code = rest.mid(1, close - 1);
            rest = rest.mid(close + 1).trimmed();
            const auto [codeName, codeRest] = firstWord(response.code);
            if (codeName.toUpper() == "CAPABILITY")
                response.capabilities = capabilityList(codeRest);
        } else if (response.name == "CAPABILITY") {
            response.capabilities = capabilityList(rest);
        }
        response.text = rest.trimmed();
    }
    // Reached only for a valid response, so on any other step both out and m_start keep their
    // earlier values.
    m_start = at;
    out = std::move(response);
    return Step::Response;
}

QByteArray quotedMailbox(const QString &name)
{
    QByteArray result = "\"";
    for (const QChar c : name) {
        // A single control or non-ASCII character empties the whole result, so a caller can tell a
        // name that cannot be quoted from a quoted one.
        if (c.unicode() < 0x20 || c.unicode() >= 0x7f)
            return {};
        // a"b becomes "a\"b", and R&D becomes "R&-D" once the branch below adds the "-".
        if (c == u'"' || c == u'\\')
            result += '\\';
        result += char(c.unicode());
        // "&" starts a shifted run in modified UTF-7 (RFC 3501 5.1.3); "&-" is the "&" itself.
        if (c == u'&')
            result += '-';
    }
    return result + '"';
}

} // namespace mailstore::imap
