#pragma once

#include "package/SyncForm.h"

#include <functional>

// What a package says about its items beyond the item files: the names they travel under, the
// marks on the e-mails and items around them, and info.xml. Both directions spell them only here.

// The subject of the e-mails that carry packages; such items are never exported.
inline const QString UpdateEmailSubject = QStringLiteral("Quorvel Update Email");
// The subject an import gives a new item before it fills it; never exported either.
inline const QString DummySubject = QStringLiteral("Dummy");

// The mark on an update e-mail, in the named property OutgoingMarkProperty: set by the sender
// on each e-mail it mails and by the receiver on each it has taken, so that neither takes such
// an e-mail (again).
inline const QString OutgoingMarkProperty = QStringLiteral("Drumel");
inline const QString OutgoingMark = QStringLiteral("Outgoing");

// The file of a package directory that describes it; its keys are those below.
inline const QString PackageInfoFile = QStringLiteral("info.xml");
// info.xml: the address of the package's sender (GetOwnerAddress), the name and the default item
// type of the folder it comes from, and the comma list of the item files deleted there.
inline const QString InfoUser = QStringLiteral("User");
inline const QString InfoFolderName = QStringLiteral("FolderName");
inline const QString InfoDefaultItemType = QStringLiteral("DefaultItemType");
inline const QString InfoDeletedItems = QStringLiteral("DeletedItems");

// The extension of an item file in a package: "{file}.msg", a message file.
inline const QString ItemFileExtension = QStringLiteral(".msg");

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

// How many days a deleted item file's tombstone (its last version) is kept: far longer than a
// package can wait in InboxDir (a week, incoming/Sweep.h) and than the store remembers the
// Message-IDs of arrived mail (a month), so that a late, repeated or replayed copy of a deleted
// item is still known for one.
inline constexpr int TombstoneKeepDays = 90;
// Keeps `version` (a PCL) as the tombstone of the item file `file` of folder `folderId` in
// store `storeId` (its store's "KeepTombstone"). Throws when the store cannot write it.
void KeepTombstone(TSyncForm &form, const QString &storeId, const QString &folderId,
                   const QString &file, const QByteArray &version);
// That tombstone; empty when there is none. Throws when the store cannot be read.
[[nodiscard]] QByteArray TombstoneOf(TSyncForm &form, const QString &storeId,
                                     const QString &folderId, const QString &file);

// The package name {dir} of local folder `folderId`: its export-map entry, else the MD5 of the
// id. Never fails.
[[nodiscard]] QString PackageName(TSyncForm &form, const QString &folderId);

// The address that identifies this computer's user as the sender of a package from `store`:
// the account's SMTP address for account types 0-2, the owner's for delegate stores (account
// type 3, store kind 3 or 4), else the session user's. Throws when the store lacks a property
// it needs.
[[nodiscard]] QString GetOwnerAddress(IRDOSession &session, IDispatch &store);

// Opens "info.xml" of package directory `packageDir` (ending with "/") in zOXML, lets `write`
// change it, writes the file and detaches. Throws when the file cannot be written.
void UpdatePackageInfo(TSyncForm &form, const QString &packageDir,
                       const std::function<void(XmlStorage &info)> &write);
