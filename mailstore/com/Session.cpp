/*
 * Implements the session object that scripts create through the module's class factory. Logging on
 * opens the profile's stores, keys, mail transport and sync runner into one shared SessionState,
 * and every store, folder and message object handed out keeps a pointer to that state. Most calls
 * first check the logged-on flag, then run store or key work inside guarded. Entry ids go through
 * locate, which checks their kind, an optional owning store and whether the item still exists.
 * Logoff swaps in a fresh state, so objects made earlier keep the old one alive. The exported
 * entry points build the class factory and set the folder picker hook.
 */
#include "mailstore/com/Session.h"

#include "mailstore/com/SessionObjects.h"
#include "mailstore/core/MessageFile.h"
#include "mailstore/crypto/VerifiedKey.h"
#include "mailstore/picker/FolderPicker.h"
#include "mailstore/transport/MailKeys.h"
#include "mailstore/vdir/VdirStore.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/DispatchTable.h"

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

namespace mailstore {

namespace {

// A process-wide hook, held as a function-local static and empty until setFolderPickerHook
// replaces it.
FolderPickerHook &pickerHook()
{
    static FolderPickerHook hook;
    return hook;
}

class Session final : public DispatchObject<Session, IRDOSession> {
public:
    // A new session starts logged off, with its own fresh state.
    Session() : m_state(std::make_shared<SessionState>()) {}
    static const DispatchTable<Session> &dispatchTable()
    {
        static const auto t =
            DispatchTable<Session>(IRDOSession::IID_, "RDOSession")
                .method("Logon", ArgCount{.total = 6, .optional = 6},
                        [](Session &s, const QList<Variant> &a) {
                            s.Logon(a[0], a[1], a[2], a[3], a[4], a[5]);
                            return Variant();
                        })
                .method("Logoff", NoArguments,
                        [](Session &s, const QList<Variant> &) {
                            s.Logoff();
                            return Variant();
                        })
                .get("Stores", [](Session &s) { return Variant(s.Stores()); })
                .method("GetDefaultFolder", ArgCount{.total = 1},
                        [](Session &s, const QList<Variant> &a) {
                            return Variant(s.GetDefaultFolder(a[0].toInt()));
                        })
                .method("GetMessageFromID", ArgCount{.total = 3, .optional = 2},
                        [](Session &s, const QList<Variant> &a) {
                            return Variant(s.GetMessageFromID(a[0].toString(), a[1], a[2]));
                        })
                .method("GetFolderFromID", ArgCount{.total = 3, .optional = 2},
                        [](Session &s, const QList<Variant> &a) {
                            return Variant(s.GetFolderFromID(a[0].toString(), a[1], a[2]));
                        })
                .method("GetStoreFromID", ArgCount{.total = 2, .optional = 1},
                        [](Session &s, const QList<Variant> &a) {
                            return Variant(s.GetStoreFromID(a[0].toString(), a[1]));
                        })
                .get("CurrentUser", [](Session &s) { return Variant(s.CurrentUser()); })
                .method("GetMessageFromMsgFile", ArgCount{.total = 2, .optional = 1},
                        [](Session &s, const QList<Variant> &a) {
                            return Variant(s.GetMessageFromMsgFile(a[0].toString(), a[1]));
                        })
                .get("OutlookVersion", [](Session &s) { return Variant(s.OutlookVersion()); })
                .get("ChangeOrigin", [](Session &s) { return Variant(s.m_state->changeOrigin); })
                .put("ChangeOrigin",
                     [](Session &s, const Variant &v) {
                         s.m_state->changeOrigin = v.toString();
                         // The new origin is pushed into each store already open; stores opened by
                         // a later Logon receive it there.
                         for (const auto &store : s.m_state->stores)
                             store->store().setChangeOrigin(s.m_state->changeOrigin);
                     })
                .get("OwnKeyFingerprint", [](Session &s) { return Variant(s.OwnKeyFingerprint()); })
                .method("KnownKey", ArgCount{.total = 1},
                        [](Session &s, const QList<Variant> &a) {
                            return Variant(s.KnownKey(a[0].toString()));
                        })
                .method("PinnedKey", ArgCount{.total = 1},
                        [](Session &s, const QList<Variant> &a) {
                            return Variant(s.PinnedKey(a[0].toString()));
                        })
                .method("PinKey", ArgCount{.total = 3},
                        [](Session &s, const QList<Variant> &a) {
                            s.PinKey(a[0].toString(), a[1].toString(), a[2].toString());
                            return Variant();
                        })
                .method("PinSource", ArgCount{.total = 1},
                        [](Session &s, const QList<Variant> &a) {
                            return Variant(s.PinSource(a[0].toString()));
                        })
                .method("UnpinKey", ArgCount{.total = 1},
                        [](Session &s, const QList<Variant> &a) {
                            s.UnpinKey(a[0].toString());
                            return Variant();
                        })
                .get("OwnPublicKey", [](Session &s) { return Variant(s.OwnPublicKey()); })
                .method("PinKeyFromFile", ArgCount{.total = 2},
                        [](Session &s, const QList<Variant> &a) {
                            return Variant(s.PinKeyFromFile(a[0].toString(), a[1].toString()));
                        })
                .method("PickFolder", ArgCount{.total = 5, .optional = 5},
                        [](Session &s, const QList<Variant> &a) {
                            // The first four arguments are ignored; a missing fifth one gives a
                            // default item type of 0.
                            return Variant(s.PickFolder(a[0], a[1], a[2], a[3],
                                                        a[4].isNothing() ? 0 : a[4].toInt()));
                        });
        return t;
    }

    void Logon(const Variant &, const Variant &, const Variant &, const Variant &, const Variant &,
               const Variant &) override
    {
        // A second Logon while logged on does nothing and keeps the existing stores.
        if (m_state->loggedOn)
            return;
        guarded([&] {
            // The stores and handles are built in locals and moved into the state only once all of
            // them have opened.
            ProfileStores opened =
                ProfileStores::open(Profile::defaultDirectory(), &vdir::VdirStore::open);
            std::vector<std::shared_ptr<StoreHandle>> stores;
            for (const std::shared_ptr<mailstore::Store> &store : opened.stores())
                stores.push_back(std::make_shared<StoreHandle>(store));
            for (const auto &handle : stores)
                handle->store().setChangeOrigin(m_state->changeOrigin);
            m_state->profileStores = std::move(opened);
            m_state->stores = std::move(stores);
            // The first logon of a profile made before it had keys makes its key pair here.
            m_state->keys = std::make_unique<MailKeys>(m_state->profile());
            m_state->loggedOn = true;
            // defaultStore reads profileStores and stores, which is why those are moved in above;
            // it throws if the default store has no handle.
            const auto home = m_state->defaultStore();
            m_state->transport =
                std::make_unique<TransportRunner>(m_state->profile(), home->store().path());
            // The registration is built from the transport. Logoff resets it before the transport,
            // the reverse of this order.
            m_state->mailClient = std::make_unique<MailClientRegistration>(*m_state->transport);
            m_state->transport->requestPass();
            m_state->dav = dav::DavRunner::forProfile(m_state->profileStores);
        });
    }
    void Logoff() override
    {
        // Objects handed out keep what they need; the session itself lets go, and the
        // transport stops with it.
        m_state->mailClient.reset();
        m_state->transport.reset();
        m_state->dav.reset();
        // The fresh state has loggedOn false. Objects handed out earlier still hold the old state
        // through their shared pointer.
        m_state = std::make_shared<SessionState>();
    }
    ComPtr<IRDOStores> Stores() override
    {
        requireLogon();
        return makeStores(m_state);
    }
    ComPtr<IRDOFolder> GetDefaultFolder(int folderType) override
    {
        requireLogon();
        const auto store = m_state->defaultStore();
        const auto f =
            guarded([&] { return store->store().defaultFolder(DefaultFolder(folderType)); });
        if (!f)
            notFound(QStringLiteral("No default folder of kind %1").arg(folderType));
        return makeFolder(m_state, store, f->id);
    }
    ComPtr<IRDOMail> GetMessageFromID(const QString &entryId, const Variant &storeId,
                                      const Variant &) override
    {
        const auto [store, number] = locate(entryId, EntryKind::Message, storeId);
        auto state = std::make_shared<MessageState>();
        state->session = m_state;
        state->store = store;
        // Init-captures copy the bindings, because lambdas could not capture structured bindings
        // before C++20. The message data is loaded now, when the object is made.
        state->data =
            guarded([store = store, number = number] { return store->store().message(number); });
        return makeMail(std::move(state));
    }
    ComPtr<IRDOFolder> GetFolderFromID(const QString &entryId, const Variant &storeId,
                                       const Variant &) override
    {
        const auto [store, number] = locate(entryId, EntryKind::Folder, storeId);
        return makeFolder(m_state, store, number);
    }
    ComPtr<IRDOStore> GetStoreFromID(const QString &entryId, const Variant &) override
    {
        // Store ids are looked up with no owning-store check, and the returned number is not used.
        const auto [store, number] = locate(entryId, EntryKind::Store, Variant());
        return makeStore(m_state, store);
    }
    ComPtr<IRDOAddressEntry> CurrentUser() override
    {
        requireLogon();
        // Each call makes a new address entry from the profile's current display name and address.
        return makeAddressEntry(m_state->profile().displayName, m_state->profile().address);
    }
    ComPtr<IRDOMail> GetMessageFromMsgFile(const QString &path, const Variant &createNew) override
    {
        auto state = std::make_shared<MessageState>();
        state->session = m_state;
        state->file = path;
        // With createNew true and no file at the path, an empty message bound to the path is
        // returned and nothing is read. In every other case the file is loaded, and a load failure
        // is raised through guarded.
        if (!createNew.isNothing() && createNew.toBool() && !QFileInfo::exists(path))
            return makeMail(std::move(state));
        guarded([&] { MessageFile::load(path, state->data); });
        return makeMail(std::move(state));
    }
    QString OwnKeyFingerprint() override
    {
        requireLogon();
        // Unlike the key book calls below, this one is not wrapped in guarded.
        return m_state->keys->ownFingerprint();
    }
    QString KnownKey(const QString &address) override
    {
        requireLogon();
        return guarded([&] {
            const auto known = m_state->keys->book().find(address);
            // An unknown address gives an empty string, not an error.
            return known ? known->fingerprint : QString();
        });
    }
    QString PinnedKey(const QString &address) override
    {
        requireLogon();
        return guarded([&] {
            const auto known = m_state->keys->book().find(address);
            return known ? known->pinned : QString();
        });
    }
    void PinKey(const QString &address, const QString &fingerprint, const QString &source) override
    {
        requireLogon();
        // The source name must map to a known PinSource. Otherwise E_INVALIDARG is raised before
        // the key book is touched.
        const std::optional<crypto::PinSource> known = crypto::pinSourceNamed(source);
        if (!known)
            throw ComError(E_INVALIDARG, QStringLiteral("%1 is no source of a pin").arg(source));
        guarded([&] { m_state->keys->book().pin(address, fingerprint, *known); });
    }
    QString PinSource(const QString &address) override
    {
        requireLogon();
        return guarded([&] {
            const auto known = m_state->keys->book().find(address);
            // Empty when the address is unknown or has no pinned fingerprint, whatever pin source
            // is recorded.
            return known && !known->pinned.isEmpty() ? crypto::pinSourceName(known->pinSource)
                                                     : QString();
        });
    }
    void UnpinKey(const QString &address) override
    {
        requireLogon();
        // The result of unpin is discarded, so this call reports no outcome to the script.
        guarded([&] { (void)m_state->keys->book().unpin(address); });
    }
    QString OwnPublicKey() override
    {
        requireLogon();
        return guarded([&] {
            // The armored export is read as Latin-1 text.
            return QString::fromLatin1(
                m_state->keys->keyring().exportArmored(m_state->keys->ownFingerprint()));
        });
    }
    QString PinKeyFromFile(const QString &address, const QString &path) override
    {
        requireLogon();
        return guarded([&] {
            return crypto::pinVerifiedKey(m_state->keys->keyring(), m_state->keys->book(), address,
                                          path);
        });
    }
    // Reports this library's own version string and needs no logon.
    QString OutlookVersion() override { return MailStoreVersion(); }
    ComPtr<IRDOFolder> PickFolder(const Variant &, const Variant &, const Variant &,
                                  const Variant &, int defaultItemType) override
    {
        requireLogon();
        // The dialog needs a QApplication; a process with only a QCoreApplication gets E_FAIL.
        if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
            throw ComError(E_FAIL, QStringLiteral("The folder picker needs a window system"));
        // The dialog works on raw store pointers; handleOf maps the chosen one back to this
        // session's handle.
        QList<mailstore::Store *> stores;
        for (const auto &s : m_state->stores)
            stores.append(&s->store());
        FolderPickerDialog dialog(stores, defaultItemType, QApplication::activeWindow());
        if (const FolderPickerHook &hook = pickerHook())
            QTimer::singleShot(0, &dialog, [&dialog, hook] { hook(dialog); });
        dialog.exec();
        const FolderPickerDialog::Choice choice = dialog.choice();
        // No chosen store means no choice was made, and a null folder is returned.
        if (!choice.store)
            return {};
        const auto handle = m_state->handleOf(choice.store);
        // Null as well when the chosen store is not one of this session's handles.
        return handle ? makeFolder(m_state, handle, choice.folderId) : ComPtr<IRDOFolder>();
    }

private:
    void requireLogon() const
    {
        // Fails with MAPI_E_LOGON_FAILED, the same code defaultStore uses.
        if (!m_state->loggedOn)
            throw ComError(MAPI_E_LOGON_FAILED, QStringLiteral("The session is not logged on"));
    }
    std::pair<std::shared_ptr<StoreHandle>, qint64> locate(const QString &entryId, EntryKind kind,
                                                           const Variant &storeId) const
    {
        requireLogon();
        using Outcome = ProfileStores::Lookup::Outcome;
        const ProfileStores::Lookup found =
            guarded([&] { return m_state->profileStores.find(entryId, kind); });
        // A string that is not an entry id at all is rejected first.
        if (found.outcome == Outcome::NotAnId)
            notFound(QStringLiteral("Unknown entry id %1").arg(entryId));
        // A missing or blank store id skips this check. A given one must parse as a store id
        // naming the same store as the entry, and a mismatch is reported before the store-missing
        // or gone cases below.
        if (!storeId.isNothing() && !optionalText(storeId).isEmpty()) {
            const auto store = EntryId::parse(storeId.toString());
            if (!store || store->kind != EntryKind::Store || store->store != found.id->store)
                notFound(QStringLiteral("The entry id %1 is not of the store %2")
                             .arg(entryId, storeId.toString()));
        }
        if (found.outcome == Outcome::NoSuchStore)
            notFound(
                QStringLiteral("Unknown entry id %1 (no such store in the profile)").arg(entryId));
        if (found.outcome == Outcome::Gone)
            notFound(QStringLiteral("Unknown entry id %1 (no longer in the store)").arg(entryId));
        // The store found by the lookup is mapped back to this session's handle, paired with the
        // entry's number.
        return {m_state->handleOf(found.store.get()), found.id->number};
    }

    // Shared with every object this session hands out, and replaced with a fresh one by Logoff.
    SessionPtr m_state;
};

} // namespace

ComPtr<IRDOSession> createSession()
{
    // Always starts logged off.
    return makeCom<Session>();
}

void setFolderPickerHook(FolderPickerHook hook)
{
    // Replaces the process-wide hook; an empty function turns it off.
    pickerHook() = std::move(hook);
}

} // namespace mailstore

// The module's entry points.
extern "C" __attribute__((visibility("default"))) HRESULT
DllGetClassObject(const CLSID &clsid, const IID &iid, void **object)
{
    // A null output pointer gives E_POINTER. Otherwise the output is cleared before any other
    // check, so every failure leaves it null.
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // Only the session class is served.
    if (clsid != CLSID_RDOSession)
        return CLASS_E_CLASSNOTAVAILABLE;
    const auto factory =
        makeCom<ClassFactory>([] { return ComPtr<IUnknown>(mailstore::createSession()); });
    return factory->QueryInterface(iid, object);
}

// Answers the folder picker in place of a person (tests, the demo); null restores the person.
extern "C" __attribute__((visibility("default"))) void
MailStoreSetFolderPickerHook(const mailstore::FolderPickerHook *hook)
{
    // The hook is copied, so the caller's object need not outlive this call.
    mailstore::setFolderPickerHook(hook ? *hook : mailstore::FolderPickerHook());
}
