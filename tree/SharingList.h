#pragma once

#include "tree/SharingSettings.h"

#include <QList>
#include <QString>

class QTreeWidget;
struct IRDOSession;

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

// An OpenPGP fingerprint in groups of four ("ABCD 1234 …"), for reading aloud.
[[nodiscard]] QString GroupedFingerprint(const QString &fingerprint);

// What this computer knows of a person's OpenPGP key, as the user list shows it.
enum class KeyStatus {
    Pinned,  // their packages must be signed by it; e-mails to them are encrypted
    Known,   // seen, not pinned yet; e-mails to them are encrypted
    Unknown, // e-mails to them are signed, not encrypted
};
// The role of column 0 that holds a row's KeyStatus (as an int) once ShowKeyStatus has run.
inline constexpr int KeyStatusRole = Qt::UserRole + 1;
// The role of column 0 that holds where a pinned key came from (a PinnedBy… name of
// messaging/Codes.h; empty when none is pinned) once ShowKeyStatus has run.
inline constexpr int PinSourceRole = Qt::UserRole + 2;

// Marks each row of the user list with what `session` knows of that person's key: a tooltip
// naming the key (grouped for reading aloud) and, for a pinned key, where it came from (checked by
// a person another way, accepted by a person, from a key receipt), shown as plain text, and a
// person whose key is unknown, who cannot be encrypted to, in the colour of a warning. A lookup
// that fails marks nothing (the list stays usable); it is logged.
void ShowKeyStatus(QTreeWidget &itemsVST, IRDOSession &session);
