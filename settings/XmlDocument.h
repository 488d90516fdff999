#pragma once

#include "platform/Exception.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>
#include <vector>

// A malformed settings file: the message names the line and what was wrong.
class XmlError : public Exception {
public:
    using Exception::Exception;
};

// One element of a settings file: a name, a text value and child elements in file order.
//
// Children are also indexed by name, so finding, adding or removing a child costs the same for
// the 200,000 item entries of one shared folder as for the three of a package description.
// Where a (hand-edited) file holds two siblings of one name, lookups find the first one.
class XmlElement {
public:
    explicit XmlElement(QString name) : m_name(std::move(name)) {}
    XmlElement(const XmlElement &) = delete;
    XmlElement &operator=(const XmlElement &) = delete;

    [[nodiscard]] const QString &name() const { return m_name; }
    [[nodiscard]] const QString &text() const { return m_text; }
    void setText(QString text) { m_text = std::move(text); }

    // The first child named `name`, or nullptr. The pointer stays valid until that child is
    // removed or this element is destroyed.
    [[nodiscard]] XmlElement *child(QStringView name) const;
    // The first child named `name`; appended when there is none.
    XmlElement &ensureChild(QStringView name);
    // Appends a child even when one of that name exists (files are read back as they stand).
    XmlElement &appendChild(QString name);
    // Removes the first child named `name` with everything below it; false when there is none.
    bool removeChild(QStringView name);

    [[nodiscard]] bool hasChildren() const { return m_index.size() > 0; }
    [[nodiscard]] qsizetype childCount() const;
    // Calls f(const XmlElement &) for each child in file order.
    template<class F> void forEachChild(F &&f) const
    {
        for (const auto &c : m_children)
            if (c)
                f(*c);
    }

private:
    void compact();

    QString m_name;
    QString m_text;
    // Removed children leave an empty slot until more than half of the slots are empty, so that
    // removing is not a shift of every later sibling.
    std::vector<std::unique_ptr<XmlElement>> m_children;
    // Keys are views of the children's own names, which never change.
    QHash<QStringView, XmlElement *> m_index;
    qsizetype m_slot = 0; // position in the parent's m_children
    qsizetype m_emptySlots = 0;
};

// Reading and writing the XML form of the settings files.
//
// The reader takes the plain XML that these files use: elements (names may begin with a digit,
// as entry ids do), text, the five predefined entities, numeric character references, CDATA,
// comments and processing instructions; attributes are read and dropped. A DOCTYPE is refused,
// so no file can declare entities. The writer escapes whatever a value holds (markup characters,
// line breaks, control characters, spaces at either end) so that every value reads back exactly.
namespace XmlDocument {

// Nesting deeper than this is refused rather than followed.
inline constexpr int MaxDepth = 256;

// Parses UTF-8 text (a byte-order mark is skipped). Returns the root element; throws XmlError on
// malformed input. Never reads outside `data`.
[[nodiscard]] std::unique_ptr<XmlElement> parse(const QByteArray &data);

// The UTF-8 text of a document with this root element, XML declaration first, two spaces of
// indentation per level. `sizeHint`, the expected size in bytes (such as the file's last size),
// only saves reallocations.
[[nodiscard]] QByteArray serialize(const XmlElement &root, qsizetype sizeHint = 0);

} // namespace XmlDocument
