#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The part list {dir}.txt of an update package as it arrives from another computer: one part
// name a line. Every name must be one of the package's own parts; see FinalPart.

// The extension of a part list: "{dir}.txt", beside the parts it names.
inline const QString PartListExtension = QStringLiteral(".txt");

// True when `name` has the shape of the names packages and item files travel under: 32
// upper-case hexadecimal digits (an MD5 digest as GetMD5 writes it).
[[nodiscard]] bool IsTravelName(QStringView name);

// True when `name` is numbered part n >= 1 of package `dir`: "<dir>.z01" ... "<dir>.z09",
// "<dir>.z10", ..., without other leading zeros.
[[nodiscard]] bool IsNumberedPart(const QString &name, const QString &dir);

// The final part among the part list `parts` of package `dir`. The sender renames the final
// part to its own extension, so it is recognised as the one entry that is not a numbered part;
// it must be "<dir>.<ext>" with an extension of letters and digits. Throws PackageError when a
// line is anything else (a path, another package's part), when there is no such entry or more
// than one, or when the list is empty.
[[nodiscard]] QString FinalPart(const QStringList &parts, const QString &dir);

// The longest part list taken: far more than the names of a package of thousands of parts.
inline constexpr qint64 PartListLimit = 64 * 1024;

// Reads a part list (CR LF or LF line ends; at most PartListLimit bytes). A link in its place is
// not followed. Throws PackageError when it cannot be read, is too long or holds an empty line.
[[nodiscard]] QStringList ReadPartList(const QString &path);
// The same for the bytes of a part list.
[[nodiscard]] QStringList ParsePartList(const QByteArray &bytes);
