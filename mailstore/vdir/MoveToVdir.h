#pragma once

#include <QString>

#include <functional>

namespace mailstore::vdir {

// Moving a profile's store into a new vdir store (`mailstore move-to-vdir`).
//
// The new store is the old one taken over whole: the same GUID, the same folder and message
// numbers (so every entry id, and with them the sharing lists and the peers' maps, still mean
// the same), the same replica, change counters, journal, tombstones and conflicts, every item
// with its change key and predecessor change list. What it adds are the files: a directory per
// folder (its type and default-folder code in the folder's settings file) and a file per item.
//
// Nothing is lost when the move is stopped at any point: the new store file and its directory
// are built under temporary names (`vdir-FILE.partial` in the profile, `.NAME.partial` beside
// DIR, marked as the move's own by a `.quorvel-move` file naming the old store's GUID); they
// take their names, and then profile.ini lists the new store instead of the old one in one
// atomic write. Until that write the profile is as it was. The old store file stays in the
// profile directory as `FILE.before-vdir`, a backup that is no longer read. A move run again
// after a stop finishes a move whose files were complete and starts any other over.
//
// The program must not run on the profile while it moves (its writes after the copy was taken
// would stay in the old store only): a store file another process has open is refused.

// The points a move passes, for its progress line and for a test that stops it there.
enum class MoveStep {
    ItemWritten,     // one more item's file is written (below the temporary directory)
    FilesInPlace,    // the directory has DIR's name, the new store file is complete
    ProfileSwitched, // profile.ini lists the new store; the old one is the backup
};

struct MoveOutcome {
    QString storeFile;  // the new store's file, relative to the profile
    QString backupFile; // the old store's file as it is kept, relative to the profile
    qint64 folders = 0;
    qint64 items = 0;
};

// Called at each point with the items written so far and all there are.
using MoveListener = std::function<void(MoveStep step, qint64 done, qint64 total)>;

// Moves the store of the profile in `profileDirectory` named `storeName` (its display name,
// compared without regard to case; empty: the profile's first store, its own "Personal
// Folders") into a new vdir store rooted at `root`. Throws StoreError, with the profile as it
// was, when there is no profile or no such store, when another process has the store open
// (isOpenElsewhere()), when the store is a vdir store already, when
// `root` is there and not an empty directory (other than the unfinished move's own), or when a
// file cannot be read or written.
MoveOutcome moveToVdir(const QString &profileDirectory, const QString &storeName,
                       const QString &root, const MoveListener &listener = {});

} // namespace mailstore::vdir
