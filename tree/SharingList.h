#pragma once

#include <QList>
#include <QString>

class FormStorage;
class QTreeWidget;

// One person a folder is shared with, as config.xml keeps it below
// "SharedFolders\<folder id>\User<i>".
struct TSharedUser {
    bool Enabled = true;
    QString Email;
    QString Modify = QStringLiteral("Allow");
    QString Read = QStringLiteral("Allow");
    QString Write = QStringLiteral("Allow");
    friend bool operator==(const TSharedUser &, const TSharedUser &) = default;
};

// True when every character is a letter A-Z or a-z, a digit, "_", "." or "-" (also for "").
[[nodiscard]] bool CheckAllowed(QStringView text);

// Whether an address typed by the user is accepted: an "@" with something before the first one,
// no "..", a domain of at least 4 characters whose first "." is neither its first character nor
// one of its last two, and both parts made of the characters CheckAllowed accepts.
[[nodiscard]] bool IsValidEmail(QStringView text);

// What a person without a stored "Enabled" value counts as: the list shown to the user reads
// them as not enabled, the import of a package as enabled.
enum class MissingEnabled { Disabled, Enabled };

// The sharing list of a folder as saved: "UserCount" people (default 0), each with its enabled
// flag ("True"/"False" in any case, or a number: non-zero is enabled), address and rights.
// Throws Exception when the count is not a number or an enabled flag is neither, with the people
// read up to that point lost: a list that cannot be read whole is not shown in part.
[[nodiscard]] QList<TSharedUser> ReadSharedFolder(FormStorage &storage, const QString &folderId,
                                                  MissingEnabled missing = MissingEnabled::Disabled);

// Writes the list under the folder id: "FolderPath" (the panel heading as shown), "UserCount"
// and every person in order from 0. People at positions at or above the count stay in the file.
void SaveSharedFolder(FormStorage &storage, const QString &folderId, const QString &heading,
                      const QList<TSharedUser> &users);

// The user list view (`ItemsVST`) and the list: one row per person with a plain check box for
// the enabled flag; Subject = address, Folder = Modify, EntryID = Read, Restore = Write.
void ShowSharedUsers(QTreeWidget &itemsVST, const QList<TSharedUser> &users);
[[nodiscard]] QList<TSharedUser> SharedUsersShown(const QTreeWidget &itemsVST);
