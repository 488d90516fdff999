#pragma once

// The content lines of vCard text as this folder handles them around belcard: unfolding and
// folding, the parts of a line, the escapes of values, and the rewrite of a line into the vCard
// 4.0 form belcard reads. Which lines have a mapping, and what they map to, is VCardItem.cpp's
// business; not for use outside this folder.
//
// belcard reads vCard 4.0 only, and strictly: it refuses VERSION:3.0, the 3.0 forms of an inline
// photo (ENCODING=b;TYPE=JPEG), "\;" in a single text, dates with dashes (1980-01-02), a bare type
// (TEL;CELL), N and ADR with fewer components, an unescaped comma in a single text, and it keeps
// only the last value of a type list (TYPE=work,voice reads as "voice"). belcardForm() makes
// exactly those rewrites and nothing else.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace mailstore::vdir::detail {

// The versions read and written.
enum class VCardVersion { V3, V4 };

// One content line: as it stands in the file (its folds included) and unfolded.
struct Line {
    QString raw;
    QString text;
};

// The text's content lines; blank lines are dropped. Unfolding follows the RFC: a line break
// followed by a space or a tab continues the line.
[[nodiscard]] QList<Line> splitLines(const QString &text);

// The parts of a content line, as the rewrites into the 4.0 form need them.
struct Parts {
    QString group;
    QString name;                              // upper case
    QList<std::pair<QString, QString>> params; // upper-case name (empty for a bare value), value
    QString value;
};
// The parts of an unfolded line; nothing when it is not a property ("NAME[;…]:value").
[[nodiscard]] std::optional<Parts> partsOf(const QString &text);

// The line in the vCard 4.0 form belcard reads: the type list as one quoted TYPE, an inline
// photo as a data: URI, the escapes of FN, TITLE, NOTE, UID, N, ADR, ORG and CATEGORIES as 4.0
// has them (N and ADR with all their components), BDAY without dashes; CHARSET dropped.
[[nodiscard]] QString belcardForm(const Parts &p);

// The line belcard wrote (`belcardText`, a line end or not), folded after at most 75 octets,
// never inside a UTF-8 sequence (belcard's own folding splits them, which some readers refuse).
[[nodiscard]] QString writtenLine(QString belcardText);

// A parameter value without its surrounding double quotes.
[[nodiscard]] QString unquoted(const QString &value);
// Splits at `separator`s that no backslash escapes; the escapes stay.
[[nodiscard]] QStringList splitUnescaped(const QString &text, QChar separator);
// A value's text: "\n" as a line break, any other escaped character as itself.
[[nodiscard]] QString unescape(const QString &text);
// A value for a single text (FN, TITLE, NOTE): vCard 3.0 escapes ";" too, 4.0 does not.
[[nodiscard]] QString escapeText(const QString &text, VCardVersion version);
// A component of a compound value (N, ADR, ORG) or one value of a list (CATEGORIES).
[[nodiscard]] QString escapeComponent(const QString &text);

} // namespace mailstore::vdir::detail
