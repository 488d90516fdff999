#pragma once

// The content lines of vCard text as this folder writes them: unfolding and folding, the parts
// of a line as written, and the escapes of values. Reading a line's values is EVCard's work
// (VCardItem.cpp); which lines have a mapping, and what they map to, is VCardItem.cpp's business
// too. Not for use outside this folder.
//
// EVCard writes only vCard 2.1 and 3.0, and refolds every line it writes, so nothing is written
// through it: a changed line is built here, in the card's own version, and every other line is
// kept as it stands.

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

// The parts of a content line as written: what a changed line keeps of the line it replaces
// (its group and parameters).
struct Parts {
    QString group;
    QString name;                              // upper case
    QList<std::pair<QString, QString>> params; // upper-case name (empty for a bare value), value
    QString value;
};
// The parts of an unfolded line; nothing when it is not a property ("NAME[;…]:value").
[[nodiscard]] std::optional<Parts> partsOf(const QString &text);

// An unfolded content line (`text`, a line end or not) as it is written: folded after at most
// 75 octets, never inside a UTF-8 sequence (which some readers refuse), without a line end.
[[nodiscard]] QString writtenLine(QString text);

// A parameter value without its surrounding double quotes.
[[nodiscard]] QString unquoted(const QString &value);
// A value for a single text (FN, TITLE, NOTE): vCard 3.0 escapes ";" too, 4.0 does not.
[[nodiscard]] QString escapeText(const QString &text, VCardVersion version);
// A component of a compound value (N, ADR, ORG) or one value of a list (CATEGORIES).
[[nodiscard]] QString escapeComponent(const QString &text);

} // namespace mailstore::vdir::detail
