#pragma once

// The layout of a vdir store's directory and the names of what lies in it: every fact about which
// file or directory is what, and what a new one is called, is stated here once. The store, its
// watcher and the `mailstore` command ask these functions instead of spelling a name out.
//
// Below the store's root, each directory is a folder (folders nest). A folder's location is its
// path relative to the root ("" for the root itself, "Calendar/Work" below it). A folder
// directory holds:
//   - item files, named relative to the folder: "UID.ics" (iCalendar), "UID.vcf" (vCard), and,
//     in a Maildir, "cur/NAME" and "new/NAME" (mail; NAME with its Maildir flags after ":");
//   - FolderSettingsFile, our settings ("item-type=N", "default-folder=N");
//   - DisplayNameFile, vdirsyncer's name of the folder;
//   - hidden entries (a leading "."), passed by: editors' temporaries, the temporaries of our own
//     atomic writes (".NAME.XXXXXX"), our settings file;
//   - for a Maildir, the subdirectories cur/, new/ and tmp/, which are no folders.

#include <QString>
#include <QStringList>

#include <optional>

namespace mailstore::vdir {

// --- Folder directories ----------------------------------------------------------------------

// Our settings file in a folder directory: "item-type=N" (the folder's default item type,
// 0 mail … 5 notes) and "default-folder=N" (its default-folder code, when it is one), a line each.
// Hidden, so calendar and address-book programs pass it by.
inline const QString FolderSettingsFile = QStringLiteral(".quorvel-folder");
// vdirsyncer's file naming a folder: its first line is the folder's name.
inline const QString DisplayNameFile = QStringLiteral("displayname");

// The directory of the folder at `location` below `root`.
[[nodiscard]] QString folderDirectory(const QString &root, const QString &location);
// The location of the folder directory `name` inside the folder at `parentLocation`.
[[nodiscard]] QString childLocation(const QString &parentLocation, const QString &name);
// The location of the folder that holds the one at `location` ("" for a top folder).
[[nodiscard]] QString parentLocation(const QString &location);

// The directory name a new folder called `folderName` gets: "/", "\" and control characters as
// "_", a leading "." as "_" (so that it is not hidden), "folder" for a name of blanks only.
[[nodiscard]] QString directoryNameFor(const QString &folderName);

// What FolderSettingsFile says; each field unset when the file or its line is missing or bad.
struct FolderSettings {
    std::optional<int> itemType; // 0 … 6
    int defaultFolder = 0;       // 0: not a default folder
};
[[nodiscard]] FolderSettings readFolderSettings(const QString &directory);
// Writes the settings file of `directory` atomically and flushed; false when it cannot.
[[nodiscard]] bool writeFolderSettings(const QString &directory, int itemType, int defaultFolder);

// The name of the folder in `directory`: the first line of its DisplayNameFile when that is a
// name (not empty, no "/"), else the directory's own name.
[[nodiscard]] QString readDisplayName(const QString &directory);
// Writes `name` as the DisplayNameFile of `directory`, atomically and flushed; false when it
// cannot.
[[nodiscard]] bool writeDisplayName(const QString &directory, const QString &name);

// --- Maildirs -------------------------------------------------------------------------------

// The subdirectories of a Maildir; a folder directory that has them is a mail folder, and they
// are not folders themselves.
inline const QStringList MaildirSubdirectories{QStringLiteral("cur"), QStringLiteral("new"),
                                               QStringLiteral("tmp")};
// The subdirectories of a Maildir that hold its messages, with the "/" their file names start
// with ("cur/", "new/").
inline const QStringList MailFilePrefixes{QStringLiteral("cur/"), QStringLiteral("new/")};

// Whether `directory` is a Maildir: it has a cur/ or new/ directory.
[[nodiscard]] bool isMaildir(const QString &directory);

// --- Item files -----------------------------------------------------------------------------

enum class ItemFormat { ICalendar, VCard, Mail };

inline const QString ICalendarSuffix = QStringLiteral(".ics");
inline const QString VCardSuffix = QStringLiteral(".vcf");
// The name filters a folder directory's iCalendar and vCard files are listed with.
inline const QStringList ItemFileNameFilters{QStringLiteral("*.ics"), QStringLiteral("*.vcf"),
                                             QStringLiteral("*.ICS"), QStringLiteral("*.VCF")};

// Whether the entry `name` is hidden (a leading "."): a temporary being written, ours or an
// editor's, or a file of ours; never an item or a folder.
[[nodiscard]] bool isHiddenName(const QString &name);

// Whether the file name (or path) `name` ends in ".ics" / ".vcf", in any letter case.
[[nodiscard]] bool isICalendarFileName(const QString &name);
[[nodiscard]] bool isVCardFileName(const QString &name);

// Whether `name` (relative to its folder: "x.ics", "cur/x:2,S") is one an item may live in.
[[nodiscard]] bool isItemFileName(const QString &name);
// The format of the item file `name` (relative to its folder): mail in cur/ and new/, vCard for
// ".vcf", else iCalendar.
[[nodiscard]] ItemFormat formatOfFileName(const QString &name);

// The Maildir name of the mail file `name` ("cur/x:2,S") without its directory and flags: what
// stays when another program marks it read, and so the item's key.
[[nodiscard]] QString mailKeyOf(const QString &name);

// The file name of a new iCalendar or vCard item of that UID: the UID itself where it is a plain
// name (a letter or digit, then up to 99 of letters, digits and "._@+=-"), else the hexadecimal
// SHA-1 of its UTF-8; with the format's suffix.
[[nodiscard]] QString itemFileName(const QString &uid, ItemFormat format);

// A new mail file's key, unique to this store ("SECONDS.QUUID.quorvel"), and its file name: in
// cur/, marked seen ("cur/KEY:2,S").
[[nodiscard]] QString newMailKey();
[[nodiscard]] QString mailFileName(const QString &key);

// `wanted` when no entry of that name is in `directory`, else the first free of "STEM-2.SUFFIX",
// "STEM-3.SUFFIX", … (the suffix from the last "." after the first character).
[[nodiscard]] QString freeName(const QString &directory, const QString &wanted);

} // namespace mailstore::vdir
