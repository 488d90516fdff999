#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// File primitives for work directories that another program (or a person) may have planted
// things in: none of them follows a symbolic link. A link is looked at, moved or removed as a
// link; its target is never read, written or removed. A trailing "/" on a path is ignored, so
// "name/" means the entry "name" itself, whatever it is.

// What lies at `path` without following a link there.
enum class EntryKind { Missing, File, Directory, SymLink, Other };
[[nodiscard]] EntryKind entryKind(const QString &path);

// True when `path` is a regular file itself (not a link to one).
[[nodiscard]] bool isRegularFile(const QString &path);

// The last modification of what lies at `path` (a link's own time); empty when nothing is there.
[[nodiscard]] std::optional<QDateTime> entryModified(const QString &path);

// Removes what lies at `path`: a file or a link, or a directory with everything below it; links
// below it are removed as links. Nothing there is no failure. Returns false when something could
// not be removed. Never throws.
bool removeTree(const QString &path);

// Makes `path` a real directory: a link, file or anything else in its place is removed first
// (as in removeTree), missing parents are created. Returns false when that fails.
[[nodiscard]] bool makeRealDirectory(const QString &path);

// Replaces what lies at `to` (a file or a link; a directory only when empty) by the file `from`,
// in one rename. Returns false when that fails. Never throws.
[[nodiscard]] bool replaceEntry(const QString &from, const QString &to);

// The content of the regular file `path`, opened without following a link and checked on the
// open descriptor (a FIFO in its place neither blocks nor is read). Empty when it is not a
// regular file, cannot be read, or holds more than `limit` bytes.
[[nodiscard]] std::optional<QByteArray> readRegularFile(const QString &path, qint64 limit);
