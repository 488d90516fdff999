#pragma once

#include "outgoing/SyncState.h"
#include "platform/Exception.h"

// The subject of the e-mails that carry packages; such items are never exported.
inline const QString UpdateEmailSubject = QStringLiteral("Quorvel Update Email");
// The subject an import gives a new item before it fills it; never exported either.
inline const QString DummySubject = QStringLiteral("Dummy");

// The package name {dir} of local folder `folderId`: its export-map entry, else the MD5 of the
// id. Never fails.
[[nodiscard]] QString PackageName(TSyncForm &form, const QString &folderId);

// The local date and time as the status bar shows it (short date, long time).
[[nodiscard]] QString StatusTime();

// Saves `item` (of any class, found in a shared folder) into its folder's package directory
// and brings the export map up to date; arms the sender. Items with the update subject or the
// "Dummy" subject are skipped (an import's own writes are told apart by their store events' change
// origin, StoreEvents.h). Failures to read the subject or entry id reach the caller. Returns false
// when a later step failed (a full disk, an info.xml that cannot be read): the error log and the
// status bar say so, what was done before stays, and the caller may try again.
[[nodiscard]] bool ExportItem(TSyncForm &form, IRDOMail &item);

// Notes in the package of folder `folderId` that item `itemId` is gone, with `owner` as the
// package's sender, and drops the item from the export map; arms the sender. Nothing happens
// (true) for an item the map does not know. A failure to read the map reaches the caller;
// returns false when a later step failed, as ExportItem.
[[nodiscard]] bool RecordDeletedItem(TSyncForm &form, const QString &itemId,
                                     const QString &folderId, const QString &owner);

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
