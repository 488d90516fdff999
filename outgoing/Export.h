#pragma once

#include "package/PackageInfo.h"
#include "package/SyncForm.h"

// Saves `item` (of any class, found in a shared folder) into its folder's package directory
// and brings the export map up to date; arms the sender. An item new to the map travels as
// GetMD5 of its entry id, a conflict copy as ConflictCopyFile. A version made here goes out with
// ChangedByProperty naming the package's sender; the item is not changed, but for one new to the
// map whose file's tombstone has seen its version (restored after its deletion): it is saved
// first as a change made here, so that the computers that applied the deletion take it back. An
// item the package had noted as deleted is no longer. Items with the update subject or the
// "Dummy" subject are skipped (an import's own writes are told apart by their store events' change
// origin, StoreEvents.h). Failures to read the subject or entry id reach the caller. Returns false
// when a later step failed (a full disk, an info.xml that cannot be read): the error log and the
// status bar say so, what was done before stays, and the caller may try again.
[[nodiscard]] bool ExportItem(TSyncForm &form, IRDOMail &item);

// Notes in the package of folder `folderId` that item `itemId` is gone, with `owner` as the
// package's sender and `version` (the predecessor change list it had; empty: not known) as
// DeletedVersionPath, keeps `version` as the file's tombstone (KeepTombstone; a store that
// cannot keep it is logged), and drops the item from the export map; arms the sender. Nothing
// happens (true) for an item the map does not know. A failure to read the map reaches the caller;
// returns false when a later step failed, as ExportItem.
[[nodiscard]] bool RecordDeletedItem(TSyncForm &form, const QString &itemId,
                                     const QString &folderId, const QString &owner,
                                     const QByteArray &version = {});

// Makes the package directory `dir` (ending with "/") in the outbox unless it is there, replacing
// a link or file planted at its name. Throws when it cannot be made.
void MakePackageDir(const QString &dir);
