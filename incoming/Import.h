#pragma once

#include "package/SyncForm.h"
#include "platform/Exception.h"

#include <optional>

// The change origin of the import's writes: ImportChangeOrigin, or ImportOrigin(sender) for an
// import of a package from `sender`, whose writes the folder's other computers get too
// (StoreEvents.h).
inline const QString ImportChangeOrigin = QStringLiteral("Quorvel import");
[[nodiscard]] QString ImportOrigin(const QString &sender);
// For an import's change origin, the sender it names (empty when it names none); nothing for
// any other origin.
[[nodiscard]] std::optional<QString> ImportSenderOf(const QString &origin);
// The change origin of a conflict copy an import makes: not an import's, so it travels like any
// new item.
inline const QString ConflictCopyOrigin = QStringLiteral("Quorvel conflict copy");

// The subject of the conflict copy of a version of `subject` that `address` made at `changed`:
// "{subject} (conflict copy from {address}, {changed in UTC, ISO 8601, to the second})", the
// same text on every computer that makes the copy, whatever its time zone and language.
[[nodiscard]] QString ConflictCopySubject(const QString &subject, const QString &address,
                                          const QDateTime &changed);

// The author a conflict copy names for a version whose author is not on the folder's sharing
// list (a file may claim anyone).
inline const QString UnknownAuthor = QStringLiteral("an unknown computer");

// An import that could not write everything: what is left stays in the package directory.
class ImportIncomplete : public Exception {
public:
    using Exception::Exception;
};

// The named property that a new item made by an import carries: the {file} it came as.
inline const QString ImportedFileProperty = QStringLiteral("DrumelImportedFile");

// Whether an earlier try at the same package directory may have been cut short.
enum class ImportRun {
    Fresh,   // just unpacked
    Resumed, // left by a crash or a failed write: a new item the earlier try saved may lack its
             // export-map entry, and is found by its ImportedFileProperty instead of made again
};

// Applies the unpacked package in `packageDir` (InboxDir + {dir}, no trailing "/") to the local
// folder mapped to {dir}, asking the person to accept the share when none is. The sender named
// in its info.xml gets the rights of its enabled entry in the folder's sharing list: Modify
// updates items in place and applies deletions, Write creates items without a counterpart.
//
// An item that exists here is decided by the versions (form.versions, ChangeKey.h): a newer one
// is applied, an older or the same one is not (a repeated or late package undoes nothing); two
// versions in conflict keep the one changed last (ties: the larger change key, so that every
// computer picks the same) as the item, with both histories, and the other as a new item in the
// folder whose subject names who made it and when (ConflictCopySubject), which travels like any
// new item. Every computer that finds the conflict makes the copy, and every copy of one version
// is the same item everywhere (its name and version come from the lost version,
// ConflictCopyFile): a conflict that only one side saw is not lost, one that both saw is not
// copied twice. Each conflict is shown in the status bar and kept in the store's list, not in the
// error log. A deletion is applied only when the deleter had seen the version here
// (the list it sent covers it); otherwise the version here is sent again, and the log says so.
//
// Versions come from outside and are checked as such (incoming/README.md, "Versions that lie"):
// one that claims a replica's counter far past what the store has seen of it is refused and
// logged; one change key with another content is a conflict (ties: the larger content digest);
// a time after the package's arrival counts as the arrival, also as stored; one package makes
// at most one conflict copy per item; a copy names as author only an address on the folder's
// sharing list, else UnknownAuthor. A deletion applied, as one made here (RecordDeletedItem),
// leaves the item file's tombstone (KeepTombstone): a file that would make a new item is
// refused, and logged, when the tombstone has seen its version.
// Every write is made under the session's change origin ImportChangeOrigin, so that its store
// events are known for the import's own (and not sent back), also when they are handled after a
// restart; every entry id written is also put into UpdatedItems.
//
// Each item file is removed from the directory once it is applied (or the rights leave it out),
// so a crash or a failure leaves only what is still to do. The directory is removed at the end.
// Failures to read the export map or info.xml reach the caller (the directory then stays). A
// failed write of an item or a deletion does not stop the others; at the end it throws
// ImportIncomplete and the directory stays with what is left, for the next try.
void ImportPackage(TSyncForm &form, const QString &packageDir, ImportRun run = ImportRun::Fresh);
