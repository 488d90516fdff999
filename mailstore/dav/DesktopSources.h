#pragma once

// The served folders as sources of the desktop's calendar and address-book registry
// (evolution-data-server), which GNOME Calendar, GNOME Contacts and Evolution read: one key file
// per folder in the registry's sources directory, and its password where the registry looks for
// it (libsecret, schema "org.gnome.Evolution.Data.Source", attribute "e-source-uid").

#include "mailstore/dav/DavFolders.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace mailstore::dav {

// The directory the registry reads its sources from: $XDG_CONFIG_HOME/evolution/sources
// (~/.config/evolution/sources when unset). It may not exist yet.
[[nodiscard]] QString desktopSourcesDirectory();

// The uid of `folder`'s source: "quorvel-" + a hash of the profile's directory + "-" + a hash of
// the folder's entry id. The same profile and folder always give the same uid, so writing the
// sources again replaces them; the file is the uid + ".source".
[[nodiscard]] QString desktopSourceUid(const Profile &profile, const DavFolder &folder);

// The key file of `folder`'s source: a CalDAV calendar ("[Calendar]"), CalDAV task list
// ("[Task List]") or CardDAV address book ("[Address Book]") at collectionUrl(), logging in as
// the profile's user with a password. Calendars and task lists say "[Alarms] IncludeMe=false":
// the program reminds of them itself, and the desktop's alarm notifier would remind a second
// time. The profile's port must have been chosen.
[[nodiscard]] QByteArray desktopSourceText(const Profile &profile, const DavFolder &folder);

// Writes one source per folder of `folders` (each file atomically) and stores `password` for
// each in the Secret Service; removes the profile's sources of folders no longer among them.
// The registry notices the new files within a few seconds. Throws StoreError when a file cannot
// be written and TransportError when the Secret Service cannot be reached or refuses (naming the
// source, never the password); sources written before the failure stay. Blocks while the Secret
// Service answers: call it off the window's thread.
void showInDesktop(const Profile &profile, const QList<DavFolder> &folders,
                   const QByteArray &password);

// Removes every source of the profile written by showInDesktop, and their passwords; sources of
// other profiles and the registry's other sources stay. Throws StoreError when a file cannot be
// removed and TransportError as showInDesktop does. Blocks like showInDesktop.
void hideFromDesktop(const Profile &profile);

// The uids of the profile's sources in the registry's directory, sorted.
[[nodiscard]] QStringList desktopSourceUids(const Profile &profile);

} // namespace mailstore::dav
