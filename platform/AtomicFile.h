#pragma once

#include "platform/Seams.h"

#include <QByteArray>
#include <QString>

#include <functional>

// How far a replacement is carried before writeFileAtomically returns.
enum class Durability {
    // Flushed to the disk with its directory: a power loss keeps the old or the new file whole.
    Synced,
    // Renamed into place without flushing: a crash of the process keeps the old or the new file
    // whole; a power loss may lose the new content. For files that are made again anyway, where
    // a flush per file would cost more than the file (about 5 ms each on a disk).
    Unsynced,
};

// Replaces the file `path` with `data` so that a crash at any moment leaves either the complete
// old file or the complete new one: the data goes to a temporary file in the same directory and
// is renamed over `path` (with Durability::Synced, the default, both are flushed to the disk).
//
// The directory must exist (it is not created). An existing file keeps its permission bits; a new
// one is private to its owner (0600), as settings and logs name people and addresses. A symbolic
// link at `path` is followed: the file it points to is replaced and the link stays.
//
// Returns true once the new content is in place. Returns false, with the old file untouched and
// no temporary file left behind, when any step fails (a missing or read-only directory, a full
// disk, `path` naming a directory). Never throws.
[[nodiscard]] bool writeFileAtomically(const QString &path, const QByteArray &data,
                                       Durability durability = Durability::Synced);

// Creates the file `path`, which must not exist yet, with exactly `data` (private to its owner)
// and, with Durability::Synced, flushes it to the disk. Returns false, with no file left behind,
// when it exists already or any step fails. Never throws. Maildir-style delivery writes this way
// into tmp/ and then renames into new/.
[[nodiscard]] bool writeNewFile(const QString &path, const QByteArray &data,
                                Durability durability = Durability::Synced);

// Flushes the directory `path` itself to the disk, so that the renames and removals made in it
// so far survive a power loss. Returns false when it cannot be opened or flushed. Never throws.
[[nodiscard]] bool syncDirectory(const QString &path);

namespace AtomicFileTesting {
// Called with the temporary file's name after it is written and before the rename; lets a test
// stop a process at the one moment a crash could do harm. Not for production code.
[[nodiscard]] Seam<void(const QString &temporaryPath)> &beforeRename();
} // namespace AtomicFileTesting
