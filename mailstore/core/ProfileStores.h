#pragma once

#include "mailstore/core/Profile.h"

#include <QStringView>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace mailstore {

// A loaded profile with every store it lists open, in the profile's order: what the mailstore
// command and the module's session both work on, so that they take the same store as the default
// one and read entry ids alike.
class ProfileStores {
public:
    // Nothing loaded: no profile and no stores.
    ProfileStores() = default;
    // Opens one store file of the profile; throws StoreError when it cannot. Store::open opens
    // the file alone; a caller that wants the stores mirrored outside their files (the vdir
    // store) passes the opener that attaches the mirror.
    using StoreOpener = std::function<std::unique_ptr<Store>(const QString &path)>;
    // Loads the profile in `directory` and opens its stores with `openStore`. Throws StoreError
    // when there is no profile or a store cannot be opened.
    [[nodiscard]] static ProfileStores open(const QString &directory,
                                            const StoreOpener &openStore = &Store::open);

    [[nodiscard]] const Profile &profile() const { return m_profile; }
    // Shared with whatever still works on a store once this object is gone.
    [[nodiscard]] const std::vector<std::shared_ptr<Store>> &stores() const { return m_stores; }

    // The store the transport and the default folders of a session work on: the first store, in
    // the profile's order, that holds both an Inbox and an Outbox; without one, the first store.
    // Null when nothing is loaded (a loaded profile always has a store).
    [[nodiscard]] const std::shared_ptr<Store> &defaultStore() const { return m_default; }
    // The store with that GUID (the first, should two share one); null when there is none.
    [[nodiscard]] std::shared_ptr<Store> storeByGuid(const QUuid &guid) const;

    // What an entry id names in this profile.
    struct Lookup {
        enum class Outcome {
            Found,
            NotAnId,     // not one of our entry ids, or one of another kind
            NoSuchStore, // no store of the profile has the id's store GUID
            Gone,        // the store has no such folder or message (any more)
        };
        Outcome outcome = Outcome::NotAnId;
        std::optional<EntryId> id;    // the parsed id unless NotAnId
        std::shared_ptr<Store> store; // Found: the store that holds it
    };
    // Looks up the entry id of a store, folder or message (`kind`). Throws StoreError when the
    // store cannot be read.
    [[nodiscard]] Lookup find(QStringView entryId, EntryKind kind) const;

private:
    Profile m_profile;
    std::vector<std::shared_ptr<Store>> m_stores;
    std::shared_ptr<Store> m_default;
};

} // namespace mailstore
