/*
 * Parses and writes the settings file as a small XML subset: elements, text, CDATA, comments and
 * processing instructions are understood, attributes are checked but discarded, and declarations
 * are refused. XmlElement owns its children in a vector of slots with a name index. Reader walks
 * the bytes with a stack of OpenElement, building the tree and telling indentation from value
 * text. The writer indents children and escapes text so that the Reader's white-space rules return
 * it unchanged: edge spaces and control characters become numeric references, which are never
 * trimmed.
 */
#include "settings/XmlDocument.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// XmlElement

XmlElement *XmlElement::child(QStringView name) const
{
    // The index holds only the first child of each name, so this returns that child, or nullptr
    // when there is none.
    return m_index.value(name, nullptr);
}

XmlElement &XmlElement::ensureChild(QStringView name)
{
    if (XmlElement *found = child(name))
        return *found;
    return appendChild(name.toString());
}

XmlElement &XmlElement::appendChild(QString name)
{
    auto element = std::make_unique<XmlElement>(std::move(name));
    // m_slot records the child's position in m_children, so removeChild finds it without a search.
    element->m_slot = qsizetype(m_children.size());
    XmlElement *raw = element.get();
    m_children.push_back(std::move(element));
    // The key views the child's own name; unique_ptr keeps the child at a fixed address, so the
    // view stays valid while the child lives. A later child of the same name is not indexed and is
    // reached only by iterating.
    const QStringView key = raw->m_name;
    if (!m_index.contains(key))
        m_index.insert(key, raw);
    return *raw;
}

bool XmlElement::removeChild(QStringView name)
{
    const auto it = m_index.find(name);
    if (it == m_index.end())
        return false;
    const qsizetype slot = it.value()->m_slot;
    m_index.erase(it); // before the name it views goes
    // The name is copied because reset destroys the string the index used to view.
    const QString removedName = m_children[size_t(slot)]->m_name;
    // The slot is emptied rather than erased, so the other children's m_slot values stay correct
    // without renumbering.
    m_children[size_t(slot)].reset();
    ++m_emptySlots;
    // A duplicate of the removed name (only in hand-edited files) takes over the lookup.
    for (const auto &c : m_children)
        if (c && c->m_name == removedName) {
            m_index.insert(QStringView(c->m_name), c.get());
            break;
        }
    // Compacts once more than half the slots are empty; for example, 3 empty out of 5 exceeds 5/2
    // = 2.
    if (m_emptySlots > qsizetype(m_children.size()) / 2)
        compact();
    return true;
}

qsizetype XmlElement::childCount() const
{
    return qsizetype(m_children.size()) - m_emptySlots;
}

void XmlElement::compact()
{
    // Drops the empty slots and renumbers the rest so that each m_slot matches its position again.
    std::erase_if(m_children, [](const auto &c) { return !c; });
    for (size_t i = 0; i < m_children.size(); ++i)
        m_children[i]->m_slot = qsizetype(i);
    m_emptySlots = 0;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// UTF-8 to text that keeps a U+FEFF at the start of a run: QString::fromUtf8 would drop it, and
// a value may hold one anywhere (the file's own byte-order mark is skipped separately).
QString fromUtf8(const char *data, qsizetype size)
{
    // Bytes below 0x80 read the same in Latin-1 and UTF-8, so pure ASCII takes the cheaper
    // conversion.
    if (std::all_of(data, data + size, [](char c) { return uchar(c) < 0x80; }))
        return QString::fromLatin1(data, size);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless |
                                                     QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(data, size));
}

bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNameChar(char c)
{
    // A name runs until white space or a markup character; beyond that, no XML name rules are
    // checked.
    return !isXmlSpace(c) && c != '<' && c != '>' && c != '/' && c != '=' && c != '"' &&
           c != '\'' && c != '&' && c != '\0';
}

// Text of the element being read. Literal white space at the edges of each run of character data
// is the writer's indentation when the element has children, and part of the value when it has
// none; until the first child shows which, those edges are noted so they can be dropped.
struct OpenElement {
    XmlElement *element;
    QString text;
    std::vector<std::pair<qsizetype, qsizetype>> edges; // (position, length) in `text`

    void appendRun(QString run, qsizetype leading, qsizetype trailing)
    {
        const qsizetype base = text.size();
        if (leading > 0)
            edges.emplace_back(base, leading);
        // A run that is all white space is noted once, as its leading edge; this condition keeps
        // its trailing part from being noted a second time.
        if (trailing > 0 && trailing < run.size())
            edges.emplace_back(base + run.size() - trailing, trailing);
        text += run;
    }

    // The first child arrived: from now on only the framed text counts.
    void dropEdges()
    {
        // Removing from the last edge backwards keeps the earlier positions valid, since each
        // removal shifts only the text after it.
        for (auto it = edges.rbegin(); it != edges.rend(); ++it)
            text.remove(it->first, it->second);
        edges.clear();
    }
};

class Reader {
public:
    explicit Reader(const QByteArray &data)
        : m_begin(data.constData()), m_p(data.constData()), m_end(data.constData() + data.size())
    {
    }

    std::unique_ptr<XmlElement> read()
    {
        if (m_end - m_p >= 3 && std::memcmp(m_p, "\xEF\xBB\xBF", 3) == 0)
            m_p += 3;
        std::unique_ptr<XmlElement> root;
        std::vector<OpenElement> open;
        // Each pass consumes either one run of text or one markup construct. `open` holds the
        // elements whose end tag is still to come, innermost last.
        while (m_p < m_end) {
            if (*m_p != '<') {
                readText(open);
                continue;
            }
            if (startsWith("<?")) {
                // Processing instructions and comments are skipped wherever they occur, before or
                // after the root included, and their content is not kept.
                skipPast("?>", "an unterminated processing instruction");
            } else if (startsWith("<!--")) {
                skipPast("-->", "an unterminated comment");
            } else if (startsWith("<![CDATA[")) {
                if (open.empty())
                    fail("character data outside the root element");
                m_p += 9;
                const char *start = m_p;
                skipPast("]]>", "an unterminated CDATA section");
                // CDATA content is appended as it stands, with no reference decoding and no edge
                // tracking, so its white space is always kept. The `- 3` leaves out the
                // terminator.
                open.back().text += fromUtf8(start, m_p - 3 - start);
            } else if (startsWith("<!")) {
                fail("a document type declaration or other markup declaration, which these "
                     "files may not hold");
            } else if (startsWith("</")) {
                m_p += 2;
                const QString name = readName();
                skipSpace();
                expect('>');
                // The end tag must name the innermost open element; names are compared after UTF-8
                // decoding.
                if (open.empty() || open.back().element->name() != name)
                    fail(QStringLiteral("an end tag </%1> that closes no open element").arg(name));
                close(open.back());
                open.pop_back();
            } else {
                ++m_p;
                const QString name = readName();
                // A start tag after the root has closed would be a second root.
                if (open.empty() && root)
                    fail("a second root element");
                if (open.size() >= size_t(XmlDocument::MaxDepth))
                    fail("elements nested too deeply");
                XmlElement *element;
                if (open.empty()) {
                    root = std::make_unique<XmlElement>(name);
                    element = root.get();
                } else {
                    // A child arriving shows that the parent's white-space edges were indentation,
                    // so they are dropped before the child is added.
                    open.back().dropEdges();
                    element = &open.back().element->appendChild(name);
                }
                // A self-closed element is never pushed, so its text stays empty and it needs no
                // end tag.
                if (readAttributesAndClose() == Closing::Open)
                    open.push_back({element, {}, {}});
            }
        }
        if (!open.empty())
            fail(
                QStringLiteral("the end of the file inside <%1>").arg(open.back().element->name()));
        if (!root)
            fail("no root element");
        return root;
    }

private:
    enum class Closing { Open, SelfClosed };

    [[noreturn]] void fail(const QString &what) const
    {
        int line = 1;
        // The line number counts the newlines before m_p. Callers that report a problem elsewhere
        // move m_p to that spot before calling.
        for (const char *q = m_begin; q < m_p && q < m_end; ++q)
            line += *q == '\n';
        throw XmlError(
            QStringLiteral("Malformed settings file at line %1: %2").arg(line).arg(what));
    }

    bool startsWith(const char *s) const
    {
        const size_t n = std::strlen(s);
        return size_t(m_end - m_p) >= n && std::memcmp(m_p, s, n) == 0;
    }

    void skipPast(const char *terminator, const char *what)
    {
        const size_t n = std::strlen(terminator);
        const char *found = nullptr;
        // Scans linearly for the terminator and leaves m_p just past it.
        for (const char *q = m_p; size_t(m_end - q) >= n; ++q)
            if (std::memcmp(q, terminator, n) == 0) {
                found = q;
                break;
            }
        if (!found)
            fail(what);
        m_p = found + n;
    }

    void skipSpace()
    {
        while (m_p < m_end && isXmlSpace(*m_p))
            ++m_p;
    }

    void expect(char c)
    {
        if (m_p >= m_end || *m_p != c)
            fail(QStringLiteral("'%1' expected").arg(QLatin1Char(c)));
        ++m_p;
    }

    QString readName()
    {
        const char *start = m_p;
        while (m_p < m_end && isNameChar(*m_p))
            ++m_p;
        if (m_p == start)
            fail("an element name expected");
        return fromUtf8(start, m_p - start);
    }

    Closing readAttributesAndClose()
    {
        for (;;) {
            skipSpace();
            if (m_p >= m_end)
                fail("the end of the file inside a tag");
            if (*m_p == '>') {
                ++m_p;
                return Closing::Open;
            }
            if (startsWith("/>")) {
                m_p += 2;
                return Closing::SelfClosed;
            }
            // Attribute names and values are read only to be checked and skipped, so no element
            // keeps an attribute. A value may hold anything except '<' and its own quote.
            readName();
            skipSpace();
            expect('=');
            skipSpace();
            if (m_p >= m_end || (*m_p != '"' && *m_p != '\''))
                fail("a quoted attribute value expected");
            const char quote = *m_p++;
            while (m_p < m_end && *m_p != quote) {
                if (*m_p == '<')
                    fail("'<' in an attribute value");
                ++m_p;
            }
            expect(quote);
        }
    }

    // Reads character data up to the next '<', resolving references.
    void readText(std::vector<OpenElement> &open)
    {
        const char *start = m_p;
        const void *next = std::memchr(m_p, '<', size_t(m_end - m_p));
        m_p = next ? static_cast<const char *>(next) : m_end;
        if (open.empty()) {
            // Outside any element only white space may appear. m_p moves to the first other byte
            // so that the reported line points at it.
            for (const char *q = start; q < m_p; ++q)
                if (!isXmlSpace(*q)) {
                    m_p = q;
                    fail("text outside the root element");
                }
            return;
        }
        const char *lead = start;
        while (lead < m_p && isXmlSpace(*lead))
            ++lead;
        const char *trail = m_p;
        while (trail > lead && isXmlSpace(trail[-1]))
            --trail;
        OpenElement &current = open.back();
        // References hold no white space, so the edges decode one character per byte.
        if (current.element->hasChildren())
            current.text += decode(lead, trail);
        else
            current.appendRun(decode(start, m_p), lead - start, m_p - trail);
    }

    QString decode(const char *from, const char *to)
    {
        if (from >= to)
            return {};
        // Text without '&' needs no reference handling.
        if (!std::memchr(from, '&', size_t(to - from)))
            return fromUtf8(from, to - from);
        QString out;
        const char *run = from;
        for (const char *q = from; q < to;) {
            if (*q != '&') {
                ++q;
                continue;
            }
            out += fromUtf8(run, q - run);
            const char *semicolon = static_cast<const char *>(std::memchr(q, ';', size_t(to - q)));
            // The ';' must come within 12 bytes of the '&'. This covers every form resolve
            // accepts, the longest being "&#x" with eight digits.
            if (!semicolon || semicolon - q > 12) {
                m_p = q;
                fail("a reference without its ';'");
            }
            // fromRawData wraps the bytes without copying; the wrapper is used only during this
            // call.
            out += resolve(QByteArray::fromRawData(q + 1, semicolon - q - 1), q);
            q = semicolon + 1;
            run = q;
        }
        out += fromUtf8(run, to - run);
        return out;
    }

    QString resolve(const QByteArray &ref, const char *at)
    {
        if (ref == "lt")
            return QStringLiteral("<");
        if (ref == "gt")
            return QStringLiteral(">");
        if (ref == "amp")
            return QStringLiteral("&");
        if (ref == "quot")
            return QStringLiteral("\"");
        if (ref == "apos")
            return QStringLiteral("'");
        if (ref.startsWith('#')) {
            const bool hex = ref.startsWith("#x");
            const QByteArray digits = ref.mid(hex ? 2 : 1);
            // A numeric reference is decimal, or hexadecimal after a lowercase "#x", with one to
            // eight digits. Eight digits always fit in a uint, so toUInt cannot overflow here;
            // "&#X41;" fails as an unknown reference.
            const bool wellFormed =
                !digits.isEmpty() && digits.size() <= 8 &&
                std::all_of(digits.begin(), digits.end(), [hex](char c) {
                    return (c >= '0' && c <= '9') ||
                           (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
                });
            const uint code = wellFormed ? digits.toUInt(nullptr, hex ? 16 : 10) : 0;
            if (wellFormed && code <= 0x10FFFF) {
                // Every code the writer emits must read back, so nul and lone surrogates are
                // taken here although plain XML has no place for them.
                if (QChar::requiresSurrogates(code))
                    return QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1);
                // Codes up to 0xFFFF, including 0 and lone surrogates, become a single unit.
                return QString(QChar(char16_t(code)));
            }
        }
        m_p = at;
        fail(QStringLiteral("an unknown reference &%1;").arg(QString::fromUtf8(ref)));
    }

    // Edges still pending on a childless element are never dropped, so its leading and trailing
    // white space stays in the value.
    static void close(OpenElement &open) { open.element->setText(std::move(open.text)); }

    const char *m_begin;
    const char *m_p;
    const char *m_end;
};

// ---------------------------------------------------------------------------------------------
// Writer

bool needsEscape(const QString &text)
{
    // Decides whether the character-by-character path is needed. Spaces at the edges must become
    // references, because the reader drops literal edge white space once an element has children.
    if (text.isEmpty())
        return false;
    if (text.front() == u' ' || text.back() == u' ')
        return true;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Escaped characters are those below 0x20 (tab, CR and LF included), '<', '>', '&',
        // surrogates, and U+FFFE and U+FFFF.
        if (u < 0x20 || u == '<' || u == '>' || u == '&' || c.isSurrogate() || u >= 0xFFFE)
            return true;
    }
    return false;
}

void appendUtf8(QByteArray &out, QStringView text)
{
    const qsizetype start = out.size();
    // Reserves one byte per unit and writes ASCII in place. At the first unit of 0x80 or more, the
    // buffer is cut back to the bytes written and the rest goes through toUtf8.
    out.resize(start + text.size());
    char *p = out.data() + start;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (u >= 0x80) {
            out.resize(start + i);
            out += text.mid(i).toUtf8();
            return;
        }
        p[i] = char(u);
    }
}

void appendReference(QByteArray &out, uint code)
{
    out += "&#";
    out += QByteArray::number(code);
    out += ';';
}

void appendEscaped(QByteArray &out, const QString &text)
{
    if (!needsEscape(text)) {
        appendUtf8(out, text);
        return;
    }
    qsizetype first = 0;
    while (first < text.size() && text.at(first) == u' ')
        ++first;
    qsizetype last = text.size();
    while (last > first && text.at(last - 1) == u' ')
        --last;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        // Only the leading and trailing runs of spaces become "&#32;", while inner spaces stay
        // literal: "  a b " is written as "&#32;&#32;a b&#32;".
        if (u == ' ' && (i < first || i >= last)) {
            appendReference(out, u);
        } else if (u == '<') {
            out += "&lt;";
        } else if (u == '>') {
            out += "&gt;";
        } else if (u == '&') {
            out += "&amp;";
        } else if (u < 0x20 || u >= 0xFFFE) {
            appendReference(out, u);
        } else if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            appendUtf8(out, QStringView(text).mid(i, 2));
            ++i;
        } else if (c.isSurrogate()) {
            appendReference(out, u);
        } else {
            appendUtf8(out, QStringView(text).mid(i, 1));
        }
    }
}

void write(QByteArray &out, const XmlElement &element, int depth)
{
    const QString &name = element.name();
    out += '<';
    appendUtf8(out, name);
    // An element with neither text nor children is written as "<name/>", which the reader reads
    // back with empty text.
    if (!element.hasChildren() && element.text().isEmpty()) {
        out += "/>";
        return;
    }
    out += '>';
    // Text comes straight after the start tag, before the first child's line, so the reader sees
    // it as the framed part of its first run.
    appendEscaped(out, element.text());
    if (element.hasChildren()) {
        element.forEachChild([&](const XmlElement &child) {
            out += '\n';
            // Each child starts on its own line, indented two spaces per level; for example, a
            // child of the root starts with "\n  ". The end tag of an element with children goes
            // on its own line at that element's depth.
            out.append((depth + 1) * 2, ' ');
            write(out, child, depth + 1);
        });
        out += '\n';
        out.append(depth * 2, ' ');
    }
    out += "</";
    appendUtf8(out, name);
    out += '>';
}

} // namespace

std::unique_ptr<XmlElement> XmlDocument::parse(const QByteArray &data)
{
    return Reader(data).read();
}

QByteArray XmlDocument::serialize(const XmlElement &root, qsizetype sizeHint)
{
    QByteArray out;
    // Reserves at least 4096 bytes, or the caller's size hint when that is larger, to limit
    // reallocation while appending.
    out.reserve(std::max<qsizetype>(4096, sizeHint));
    // The reader skips this declaration as a processing instruction.
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    write(out, root, 0);
    out += '\n';
    return out;
}
