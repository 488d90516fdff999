#pragma once

#include "mailstore/core/Profile.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace mailstore {
class ProfileStores;
}

namespace mailstore::dav {

// What a collection of the service holds, as CalDAV and CardDAV clients tell them apart.
enum class CollectionKind {
    Events,   // a calendar folder: a CalDAV calendar of VEVENTs
    Tasks,    // a task folder: a CalDAV calendar of VTODOs
    Contacts, // a contact folder: a CardDAV address book
};

// One folder of the profile as the service offers it.
struct DavFolder {
    QString path;        // as `mailstore folders` prints it: "Personal Folders/Calendar"
    QString displayName; // the folder's own name
    QString directory;   // its vdir directory (absolute)
    QString entryId;     // the folder's entry id: stable for its life, also when renamed
    CollectionKind kind = CollectionKind::Events;
    QString collection; // the collection's path on the service: "/USER/ENTRYID/"

    [[nodiscard]] bool operator==(const DavFolder &) const = default;
};

struct DavFolderList {
    // Every calendar, task and contact folder of the profile's vdir stores, depth first, each
    // store in the profile's order.
    QList<DavFolder> served;
    // The paths of the calendar, task and contact folders of the profile's other stores, which
    // the service cannot offer (their items live only in the store file).
    QStringList notServed;
};

// The folders the service offers. Reads the stores' folder trees; throws StoreError when a store
// cannot be read.
[[nodiscard]] DavFolderList davFolders(const ProfileStores &stores);

// The service's address: http://127.0.0.1:PORT, or https://HOST:PORT when the profile lets it be
// reached from the network (HOST the computer's name). The port must have been chosen
// (ensurePort).
[[nodiscard]] QUrl serviceUrl(const Profile &profile);
// The full address of one folder's collection.
[[nodiscard]] QUrl collectionUrl(const Profile &profile, const DavFolder &folder);

// Chooses a free TCP port for a profile that has none yet and saves the profile; returns the
// port. Throws StoreError when the profile cannot be written.
int ensurePort(Profile &profile);

// The Secret Service entry that keeps the service's password.
inline const QString PasswordService = QStringLiteral("Quorvel calendar and contacts");
// Its key: the profile's directory, so that two profiles never share a password.
[[nodiscard]] QString passwordKey(const Profile &profile);
// The service's password: the one in the Secret Service, else a new one (24 random letters and
// digits), stored there first. Waits for the Secret Service as readSecretServicePassword does.
// Throws TransportError when the Secret Service cannot be reached or refuses; never makes a new
// password because of such a failure, so clients keep theirs.
[[nodiscard]] QByteArray password(const Profile &profile);

} // namespace mailstore::dav
