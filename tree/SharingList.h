#pragma once

#include "tree/SharingSettings.h"

#include <QList>
#include <QString>

class QTreeWidget;

// True when every character is a letter A-Z or a-z, a digit, "_", "." or "-" (also for "").
[[nodiscard]] bool CheckAllowed(QStringView text);

// Whether an address typed by the user is accepted: an "@" with something before the first one,
// no "..", a domain of at least 4 characters whose first "." is neither its first character nor
// one of its last two, and both parts made of the characters CheckAllowed accepts.
[[nodiscard]] bool IsValidEmail(QStringView text);

// The user list view (`ItemsVST`) and the list: one row per person with a plain check box for
// the enabled flag; Subject = address, Folder = Modify, EntryID = Read, Restore = Write.
void ShowSharedUsers(QTreeWidget &itemsVST, const QList<TSharedUser> &users);
[[nodiscard]] QList<TSharedUser> SharedUsersShown(const QTreeWidget &itemsVST);
