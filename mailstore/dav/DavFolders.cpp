/*
 * Derives what the calendar and contacts service serves and how it is reached. davFolders walks
 * every store's folder tree, serviceUrl and collectionUrl build addresses from the profile's reach
 * and port, ensurePort picks a port once and saves it, and password reads or makes the service's
 * secret. Only stores with a vdir mirror get served folders.
 */
#include "mailstore/dav/DavFolders.h"

#include "mailstore/core/ProfileStores.h"
#include "mailstore/transport/Password.h"
#include "mailstore/vdir/VdirStore.h"

#include <QHostInfo>
#include <QRandomGenerator>
#include <QTcpServer>

#include <functional>

namespace mailstore::dav {

namespace {

// Maps a folder's defaultItemType to the kind it is served as. Any other value skips the folder
// itself, but walk still descends into its subfolders.
std::optional<CollectionKind> kindOf(int defaultItemType)
{
    switch (defaultItemType) {
    case 1:
        return CollectionKind::Events;
    case 2:
        return CollectionKind::Contacts;
    case 3:
        return CollectionKind::Tasks;
    default:
        return std::nullopt;
    }
}

} // namespace

DavFolderList davFolders(const ProfileStores &stores)
{
    DavFolderList list;
    const QString user = stores.profile().dav.user;
    for (const std::shared_ptr<Store> &store : stores.stores()) {
        vdir::VdirStore *mirror = vdir::VdirStore::of(*store);
        // Goes through std::function so the lambda can call itself. Each folder is handled before
        // its children, which gives depth-first order under every folder of any kind.
        const std::function<void(qint64)> walk = [&](qint64 parentId) {
            for (const FolderData &folder : store->subfolders(parentId)) {
                if (const std::optional<CollectionKind> kind = kindOf(folder.defaultItemType)) {
                    const QString path = store->folderPath(folder.id);
                    if (mirror) {
                        const QString entryId = store->folderEntryId(folder.id);
                        // Example: user "me" and entry id "0A1B" give the collection "/me/0A1B/",
                        // whose third '/' section writeConfiguration takes back out as the
                        // directory name.
                        list.served.append({.path = path,
                                            .displayName = folder.name,
                                            .directory = mirror->directoryOf(folder.id),
                                            .entryId = entryId,
                                            .kind = *kind,
                                            .collection = u'/' + user + u'/' + entryId + u'/'});
                    } else {
                        list.notServed.append(path);
                    }
                }
                walk(folder.id);
            }
        };
        walk(store->rootFolder().id);
    }
    return list;
}

QUrl serviceUrl(const Profile &profile)
{
    QUrl url;
    if (profile.dav.reach == DavSettings::Reach::Network) {
        url.setScheme(QStringLiteral("https"));
        url.setHost(QHostInfo::localHostName());
    } else {
        url.setScheme(QStringLiteral("http"));
        url.setHost(QStringLiteral("127.0.0.1"));
    }
    url.setPort(profile.dav.port);
    url.setPath(QStringLiteral("/"));
    return url;
}

QUrl collectionUrl(const Profile &profile, const DavFolder &folder)
{
    QUrl url = serviceUrl(profile);
    url.setPath(folder.collection);
    return url;
}

int ensurePort(Profile &profile)
{
    if (profile.dav.port > 0)
        return profile.dav.port;
    // The port the system hands out is free now; the service binds it soon after, and a clash
    // later is reported by the service as a port in use.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw StoreError(QStringLiteral("No free TCP port for the calendar service: %1")
                             .arg(probe.errorString()));
    // The port is stored in the profile and saved, so later calls and later runs take the early
    // return above and keep the same port.
    profile.dav.port = probe.serverPort();
    probe.close();
    profile.save();
    return profile.dav.port;
}

QString passwordKey(const Profile &profile)
{
    return profile.directory;
}

QByteArray password(const Profile &profile)
{
    try {
        // Only SecretNotFound falls through to making a new password; any other failure of the
        // read propagates.
        return readSecretServicePassword(PasswordService, passwordKey(profile));
    } catch (const SecretNotFound &) {
    }
    static constexpr char Alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray made;
    // bounded(62) picks one of the 62 letters and digits; sizeof also counts the terminating zero,
    // hence the minus one.
    for (int i = 0; i < 24; ++i)
        made.append(Alphabet[QRandomGenerator::system()->bounded(int(sizeof Alphabet) - 1)]);
    // Stored before it is returned, so a failed write throws and no unstored password is ever
    // handed out.
    writeSecretServicePassword(PasswordService, passwordKey(profile), made);
    return made;
}

} // namespace mailstore::dav
