/*
 * Builds a ProfileStores from a profile directory. It loads profile.ini through Profile::load,
 * opens each listed store with the caller's opener in the profile's order, and picks the default
 * store once, when it opens. An entry-id lookup parses the id, matches its store GUID against the
 * opened stores, and asks that store whether the folder or message number still exists. Its
 * outcome says which of these steps failed.
 */
#include "mailstore/core/ProfileStores.h"

#include <algorithm>

namespace mailstore {

namespace {

// A store counts as the transport's only when it has both default folders. A store lacking either
// one is passed over, even when it is listed first.
bool holdsTransportFolders(Store &store)
{
    return store.defaultFolder(olFolderInbox) && store.defaultFolder(olFolderOutbox);
}

} // namespace

ProfileStores ProfileStores::open(const QString &directory, const StoreOpener &openStore)
{
    ProfileStores result;
    result.m_profile = Profile::load(directory);
    // An opener that throws ends the loop and the exception goes through, so no partly opened
    // ProfileStores is returned.
    for (const QString &path : result.m_profile.storePaths())
        result.m_stores.push_back(openStore(path));
    // The first match in profile order wins, so of two stores with an Inbox and an Outbox the one
    // listed earlier is the default. With none, the first store is. With no stores at all,
    // m_default stays null.
    const auto withFolders = std::find_if(result.m_stores.begin(), result.m_stores.end(),
                                          [](const auto &s) { return holdsTransportFolders(*s); });
    if (withFolders != result.m_stores.end())
        result.m_default = *withFolders;
    else if (!result.m_stores.empty())
        result.m_default = result.m_stores.front();
    return result;
}

std::shared_ptr<Store> ProfileStores::storeByGuid(const QUuid &guid) const
{
    for (const auto &s : m_stores)
        if (s->guid() == guid)
            return s;
    return {};
}

ProfileStores::Lookup ProfileStores::find(QStringView entryId, EntryKind kind) const
{
    Lookup result;
    result.id = EntryId::parse(entryId);
    // A parsed id of another kind is dropped, so the result reads NotAnId, the outcome it was
    // initialised with.
    if (!result.id || result.id->kind != kind) {
        result.id.reset();
        return result;
    }
    result.store = storeByGuid(result.id->store);
    if (!result.store) {
        result.outcome = Lookup::Outcome::NoSuchStore;
        return result;
    }
    const qint64 number = result.id->number;
    // A store id has nothing further to check: its GUID matching an open store is enough.
    const bool exists = kind == EntryKind::Folder    ? result.store->folderExists(number)
                        : kind == EntryKind::Message ? result.store->messageExists(number)
                                                     : true;
    if (!exists) {
        // Gone keeps the parsed id but not the store, so a store is set only when the outcome is
        // Found.
        result.store.reset();
        result.outcome = Lookup::Outcome::Gone;
        return result;
    }
    result.outcome = Lookup::Outcome::Found;
    return result;
}

} // namespace mailstore
