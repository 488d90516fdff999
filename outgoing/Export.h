#pragma once

#include "outgoing/SyncState.h"
#include "platform/Exception.h"

// The subject of the e-mails that carry packages; such items are never exported.
inline const QString UpdateEmailSubject = QStringLiteral("Quorvel Update Email");
// The subject an import gives a new item before it fills it; never exported either.
inline const QString DummySubject = QStringLiteral("Dummy");

// The named property that says who made an item's version: written into the item file by the
// computer that made it (ExportItem), kept by the computers the version travels through.
inline const QString ChangedByProperty = QStringLiteral("DrumelChangedBy");

// The named property of a conflict copy: the change key (hexadecimal) of the version it keeps.
inline const QString ConflictCopyOfProperty = QStringLiteral("DrumelConflictCopyOf");
// The name {file} the conflict copy of the version with change key `key` travels under: the same
// on every computer that makes it, so that the copies of one version are one item.
[[nodiscard]] QString ConflictCopyFile(const QByteArray &key);

// The info.xml value that holds, for the deleted item `file`, the predecessor change list (in
// hexadecimal) of the version its deleter had: a change the deleter had not seen is kept.
// Peers that know nothing of versions ignore it and delete as before.
[[nodiscard]] QString DeletedVersionPath(const QString &file);

// The package name {dir} of local folder `folderId`: its export-map entry, else the MD5 of the
// id. Never fails.
[[nodiscard]] QString PackageName(TSyncForm &form, const QString &folderId);

// The local date and time as the status bar shows it (short date, long time).
[[nodiscard]] QString StatusTime();

// Saves `item` (of any class, found in a shared folder) into its folder's package directory
// and brings the export map up to date; arms the sender. An item new to the map travels as
// GetMD5 of its entry id, a conflict copy as ConflictCopyFile. A version made here goes out with
// ChangedByProperty naming the package's sender; the item is not changed. An item the package
// had noted as deleted is no longer. Items with the update subject or the
// "Dummy" subject are skipped (an import's own writes are told apart by their store events' change
// origin, StoreEvents.h). Failures to read the subject or entry id reach the caller. Returns false
// when a later step failed (a full disk, an info.xml that cannot be read): the error log and the
// status bar say so, what was done before stays, and the caller may try again.
[[nodiscard]] bool ExportItem(TSyncForm &form, IRDOMail &item);

// Notes in the package of folder `folderId` that item `itemId` is gone, with `owner` as the
// package's sender and `version` (the predecessor change list it had; empty: not known) as
// DeletedVersionPath, and drops the item from the export map; arms the sender. Nothing happens
// (true) for an item the map does not know. A failure to read the map reaches the caller;
// returns false when a later step failed, as ExportItem.
[[nodiscard]] bool RecordDeletedItem(TSyncForm &form, const QString &itemId,
                                     const QString &folderId, const QString &owner,
                                     const QByteArray &version = {});

// Shows in the status bar that `what` ("Export", "Packing", "Reception", "Import") failed, with
// the reason; the error log has the exception already.
void ShowFailure(TSyncForm &form, const QString &what, const Exception &e);

// The address that identifies this computer's user as the sender of a package from `store`:
// the account's SMTP address for account types 0-2, the owner's for delegate stores (account
// type 3, store kind 3 or 4), else the session user's. Throws when the store lacks a property
// it needs.
[[nodiscard]] QString GetOwnerAddress(IRDOSession &session, IDispatch &store);

// Opens "info.xml" of package directory `packageDir` (ending with "/") in zOXML, lets `write`
// change it, writes the file and detaches. Throws when the file cannot be written.
void UpdatePackageInfo(TSyncForm &form, const QString &packageDir,
                       const std::function<void(XmlStorage &info)> &write);
