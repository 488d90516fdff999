/*
 * Exposes a session's stores and their folders to COM callers through late-bound dispatch tables.
 * Stores lists the session's StoreHandles by position. Each StoreObject shows one handle's names,
 * default folders, change journal, tombstones, conflicts and vdir held deletions. It serves the
 * handle's connection points and the type info that describes the store events. Folder and Folders
 * wrap folder rows, and Folders walks a snapshot of subfolders with GetFirst and GetNext. Every
 * object holds the session and handle by shared pointer, so the handle, and with it its event
 * watching, lives while any of these objects does.
 */
#include "mailstore/com/SessionObjects.h"
#include "platform/com/DispatchTable.h"
#include "platform/com/TypeInfo.h"

namespace mailstore {

namespace {

constexpr CLSID CLSID_RDOStore{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                               0x60,       0x7D,   0x10,   0x02, 0x00};
constexpr GUID LIBID_MailStore{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                               0x60,       0x7D,   0x10,   0x03, 0x00};
constexpr IID IID_StoreAccount{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                               0x60,       0x7D,   0x10,   0x04, 0x00};

// The account behind a store, read by name only ("AccountType", "SMTPAddress").
class StoreAccount final : public DispatchObject<StoreAccount, IDispatch> {
public:
    explicit StoreAccount(QString address) : m_address(std::move(address)) {}
    // The table is built once per class, on first use; every instance dispatches through it.
    static const DispatchTable<StoreAccount> &dispatchTable()
    {
        // Account type 1: an account that sends and receives as its own SMTP address.
        static const auto t =
            DispatchTable<StoreAccount>(IID_StoreAccount, "RDOAccount")
                .get("AccountType", [](StoreAccount &) { return Variant(1); })
                .get("SMTPAddress", [](StoreAccount &a) { return Variant(a.m_address); });
        return t;
    }

private:
    QString m_address;
};

// Enumerates the subfolders of one parent; GetNext before any GetFirst returns null because the
// snapshot is empty.
class Folders final : public DispatchObject<Folders, IRDOFolders> {
public:
    Folders(SessionPtr session, std::shared_ptr<StoreHandle> store, qint64 parentId)
        : m_session(std::move(session)), m_store(std::move(store)), m_parentId(parentId)
    {
    }
    static const DispatchTable<Folders> &dispatchTable()
    {
        static const auto t =
            DispatchTable<Folders>(IRDOFolders::IID_, "RDOFolders")
                .method("GetFirst", NoArguments,
                        [](Folders &f, const QList<Variant> &) { return Variant(f.GetFirst()); })
                .method("GetNext", NoArguments,
                        [](Folders &f, const QList<Variant> &) { return Variant(f.GetNext()); })
                .get("Count", [](Folders &f) {
                    // Count asks the store each time, so it can differ from what a walk over an
                    // older snapshot yields.
                    return Variant(int(f.m_store->store().subfolders(f.m_parentId).size()));
                });
        return t;
    }
    ComPtr<IRDOFolder> GetFirst() override
    {
        // The snapshot taken here is what later GetNext calls walk; folders added afterwards show
        // up only after the next GetFirst.
        m_children = guarded([&] { return m_store->store().subfolders(m_parentId); });
        m_next = 0;
        return GetNext();
    }
    ComPtr<IRDOFolder> GetNext() override
    {
        // A null pointer marks the end of the walk, as the enumeration's callers expect.
        if (m_next >= m_children.size())
            return {};
        // makeFolder reads the row again, so a folder deleted since the snapshot fails here with
        // E_FAIL.
        return makeFolder(m_session, m_store, m_children.at(m_next++).id);
    }

private:
    SessionPtr m_session;
    std::shared_ptr<StoreHandle> m_store;
    qint64 m_parentId;
    QList<FolderData> m_children;
    qsizetype m_next = 0;
};

// Name and DefaultItemType come from the row copied at creation; EntryID, FolderPath, Items and
// Folders ask the store on each call.
class Folder final : public DispatchObject<Folder, IRDOFolder> {
public:
    Folder(SessionPtr session, std::shared_ptr<StoreHandle> store, FolderData data)
        : m_session(std::move(session)), m_store(std::move(store)), m_data(std::move(data))
    {
    }
    static const DispatchTable<Folder> &dispatchTable()
    {
        static const auto t =
            DispatchTable<Folder>(IRDOFolder::IID_, "RDOFolder")
                .get("EntryID", [](Folder &f) { return Variant(f.EntryID()); })
                .get("Name", [](Folder &f) { return Variant(f.Name()); })
                .get("StoreID", [](Folder &f) { return Variant(f.StoreID()); })
                .get("Items", [](Folder &f) { return Variant(f.Items()); })
                .get("Folders", [](Folder &f) { return Variant(f.Folders()); })
                .get("DefaultItemType", [](Folder &f) { return Variant(f.DefaultItemType()); })
                .get("FolderPath", [](Folder &f) { return Variant(f.FolderPath()); });
        return t;
    }
    QString EntryID() override { return m_store->store().folderEntryId(m_data.id); }
    QString Name() override { return m_data.name; }
    QString StoreID() override { return m_store->store().entryId(); }
    ComPtr<IRDOItems> Items() override { return makeItems(m_session, m_store, m_data.id); }
    ComPtr<IRDOFolders> Folders() override
    {
        // Qualified because the member function Folders hides the class name inside Folder.
        return makeCom<mailstore::Folders>(m_session, m_store, m_data.id);
    }
    int DefaultItemType() override { return m_data.defaultItemType; }
    QString FolderPath() override
    {
        // "\\Personal Folders\\Calendar", as mail clients show a folder's place.
        const QString path = guarded([&] { return m_store->store().folderPath(m_data.id); });
        // The copy is needed because replace works in place and path is const; for example,
        // "Personal Folders/Calendar" becomes two backslashes followed by Personal
        // Folders\Calendar.
        return QStringLiteral("\\\\") + QString(path).replace(u'/', u'\\');
    }

private:
    SessionPtr m_session;
    std::shared_ptr<StoreHandle> m_store;
    FolderData m_data;
};

// Built once. The argument counts of the event methods match what StoreHandle's argumentsOf
// passes: 4, 3, 4, 4 and 6. Marking IRDOStoreEvents as the coclass's source tells a client that
// reads GetClassInfo which outgoing interface to sink.
ComPtr<ITypeLib> storeTypeLibrary()
{
    static const ComPtr<ITypeLib> lib =
        TypeLibraryBuilder(LIBID_MailStore, "MailStore")
            .dispatchInterface(IID_RDOStoreEvents, "IRDOStoreEvents")
            .method(OnMessageCreatedEx, "OnMessageCreatedEx", ArgCount{.total = 4})
            .method(OnMessageCopied, "OnMessageCopied", ArgCount{.total = 3})
            .method(OnMessageDeletedEx, "OnMessageDeletedEx", ArgCount{.total = 4})
            .method(OnMessageModifiedEx, "OnMessageModifiedEx", ArgCount{.total = 4})
            .method(OnMessageMoved3, "OnMessageMoved3", ArgCount{.total = 6})
            .coclass(CLSID_RDOStore, "RDOStore")
            .implements(IRDOStore::IID_, IMPLTYPEFLAG_FDEFAULT)
            .implements(IID_RDOStoreEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)
            .build();
    return lib;
}

// Each makeStore call makes a new object, but objects for one store share its StoreHandle, so a
// sink advised through any of them hears every event.
class StoreObject final
    : public DispatchObject<StoreObject, IRDOStore, IConnectionPointContainer, IProvideClassInfo> {
public:
    StoreObject(SessionPtr session, std::shared_ptr<StoreHandle> store)
        : m_session(std::move(session)), m_store(std::move(store))
    {
    }
    static const DispatchTable<StoreObject> &dispatchTable()
    {
        static const auto t =
            DispatchTable<StoreObject>(IRDOStore::IID_, "RDOStore")
                .get("EntryID", [](StoreObject &s) { return Variant(s.EntryID()); })
                .get("Name", [](StoreObject &s) { return Variant(s.Name()); })
                .get("StoreKind", [](StoreObject &s) { return Variant(s.StoreKind()); })
                .get("IPMRootFolder", [](StoreObject &s) { return Variant(s.IPMRootFolder()); })
                .method("GetDefaultFolder", ArgCount{.total = 1},
                        [](StoreObject &s, const QList<Variant> &a) {
                            // The number is cast to DefaultFolder as given; GetDefaultFolder
                            // reports a kind the store lacks as not found.
                            return Variant(s.GetDefaultFolder(a[0].toInt()));
                        })
                .get("StoreAccount",
                     [](StoreObject &s) {
                         // Built from the profile, so every store of the session reports the same
                         // account address.
                         return Variant(makeCom<StoreAccount>(s.m_session->profile().address));
                     })
                .get("Owner",
                     [](StoreObject &s) {
                         const Profile &p = s.m_session->profile();
                         return Variant(makeAddressEntry(p.displayName, p.address));
                     })
                .get("LastChangeSeq",
                     [](StoreObject &s) {
                         // LastChangeSeq and FirstChangeSeq bound the journal. A sink that kept a
                         // sequence at or above FirstChangeSeq minus one can replay everything it
                         // missed through RaiseEventsAfter.
                         return Variant(
                             qint64(guarded([&] { return s.m_store->store().lastJournalSeq(); })));
                     })
                .get("FirstChangeSeq",
                     [](StoreObject &s) {
                         return Variant(
                             qint64(guarded([&] { return s.m_store->store().firstJournalSeq(); })));
                     })
                .method("RaiseEventsAfter", ArgCount{.total = 1},
                        [](StoreObject &s, const QList<Variant> &a) {
                            // Returns an empty Variant; the replayed events arrive later, through
                            // the event loop.
                            s.m_store->raiseEventsAfter(a[0].toInt64());
                            return Variant();
                        })
                .method("DeletedVersion", ArgCount{.total = 1},
                        [](StoreObject &s, const QList<Variant> &a) {
                            // The bytes travel as lowercase hex text, as QByteArray::toHex writes
                            // them.
                            return Variant(QString::fromLatin1(
                                guarded([&] {
                                    return s.m_store->store().deletedVersion(a[0].toString());
                                }).toHex()));
                        })
                .get("HeldDeletions",
                     [](StoreObject &s) {
                         return Variant(guarded([&] { return s.m_store->heldDeletions(); }));
                     })
                .method("ResolveHeldDeletions", ArgCount{.total = 2},
                        [](StoreObject &s, const QList<Variant> &a) {
                            // The result is the number of items the resolution took.
                            return Variant(guarded([&] {
                                return s.m_store->resolveHeldDeletions(a[0].toString(),
                                                                       a[1].toBool());
                            }));
                        })
                .method("VersionRefusal", ArgCount{.total = 2},
                        [](StoreObject &s, const QList<Variant> &a) {
                            // The two arguments arrive as hex text and are decoded to bytes before
                            // the store checks them.
                            const auto far = guarded([&] {
                                return s.m_store->store().farClaim(
                                    QByteArray::fromHex(a[0].toString().toLatin1()),
                                    QByteArray::fromHex(a[1].toString().toLatin1()));
                            });
                            // With no far claim the answer is an empty string. For example, a
                            // claim of 5000 against a highest value of 12 gives "its replica …
                            // claims the change 5000, more than MaxCounterStep past 12".
                            return Variant(
                                far ? QStringLiteral("its replica %1 claims the change %2, more "
                                                     "than %3 past %4, the highest this store "
                                                     "has seen from it")
                                          .arg(far->replica.toString(QUuid::WithoutBraces))
                                          .arg(far->claimed)
                                          .arg(ChangeKeys::MaxCounterStep)
                                          .arg(far->highest)
                                    : QString());
                        })
                .method("KeepTombstone", ArgCount{.total = 4},
                        [](StoreObject &s, const QList<Variant> &a) {
                            // The third argument is hex text decoded to bytes; the call returns an
                            // empty Variant, and store failures reach the caller as E_FAIL.
                            guarded([&] {
                                s.m_store->store().keepTombstone(
                                    a[0].toString(), a[1].toString(),
                                    QByteArray::fromHex(a[2].toString().toLatin1()), a[3].toInt());
                            });
                            return Variant();
                        })
                .method("Tombstone", ArgCount{.total = 2},
                        [](StoreObject &s, const QList<Variant> &a) {
                            return Variant(
                                QString::fromLatin1(guarded([&] {
                                                        // The result comes back as lowercase hex text, like
                                                        // DeletedVersion's.
                                                        return s.m_store->store().tombstone(
                                                            a[0].toString(), a[1].toString());
                                                    }).toHex()));
                        })
                .method("RecordConflict", ArgCount{.total = 4},
                        [](StoreObject &s, const QList<Variant> &a) {
                            guarded([&] {
                                // The time is stamped here, at recording, from the clock in UTC;
                                // the four arguments follow it unchanged.
                                s.m_store->store().recordConflict(
                                    {QDateTime::currentDateTimeUtc(), a[0].toString(),
                                     a[1].toString(), a[2].toString(), a[3].toString()});
                            });
                            return Variant();
                        });
        return t;
    }
    QString EntryID() override { return m_store->store().entryId(); }
    QString Name() override { return m_store->store().displayName(); }
    int StoreKind() override { return int(m_store->store().kind()); }
    ComPtr<IRDOFolder> IPMRootFolder() override
    {
        // The root row is read once to find its id, and makeFolder then reads it again.
        return makeFolder(m_session, m_store,
                          guarded([&] { return m_store->store().rootFolder().id; }));
    }
    ComPtr<IRDOFolder> GetDefaultFolder(int folderType) override
    {
        const auto f =
            guarded([&] { return m_store->store().defaultFolder(DefaultFolder(folderType)); });
        // For example, a store named Mail with no folder of kind 9 throws MAPI_E_NOT_FOUND with
        // "The store "Mail" has no default folder of kind 9".
        if (!f)
            notFound(QStringLiteral("The store \"%1\" has no default folder of kind %2")
                         .arg(Name())
                         .arg(folderType));
        return makeFolder(m_session, m_store, f->id);
    }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints **points) override
    {
        // The points belong to the StoreHandle, not to this object, which is why every StoreObject
        // of a store shares its sinks.
        return m_store->connectionPoints().enumConnectionPoints(points);
    }
    HRESULT FindConnectionPoint(const IID &iid, IConnectionPoint **point) override
    {
        return m_store->connectionPoints().findConnectionPoint(iid, point);
    }
    HRESULT GetClassInfo(ITypeInfo **info) override
    {
        // The store's type info is looked up by its coclass id in the shared library.
        return storeTypeLibrary()->GetTypeInfoOfGuid(CLSID_RDOStore, info);
    }

private:
    SessionPtr m_session;
    std::shared_ptr<StoreHandle> m_store;
};

// Reads the session's store list at each call, in the profile's order.
class Stores final : public DispatchObject<Stores, IRDOStores> {
public:
    explicit Stores(SessionPtr session) : m_session(std::move(session)) {}
    static const DispatchTable<Stores> &dispatchTable()
    {
        static const auto t = DispatchTable<Stores>(IRDOStores::IID_, "RDOStores")
                                  .get("Count", [](Stores &s) { return Variant(s.Count()); })
                                  .method("Item", ArgCount{.total = 2, .optional = 1},
                                          [](Stores &s, const QList<Variant> &a) {
                                              // The optional second argument is passed on; Item
                                              // does not use it.
                                              return Variant(s.Item(a[0].toInt(), a[1]));
                                          });
        return t;
    }
    int Count() override { return int(m_session->stores.size()); }
    ComPtr<IRDOStore> Item(int position, const Variant &) override
    {
        // Positions start at 1: with 3 stores, Item(1) gives index 0 and Item(4) throws
        // DISP_E_BADINDEX naming "Store".
        return makeStore(
            m_session, m_session->stores.at(size_t(positionArgument(position, Count(), "Store"))));
    }

private:
    SessionPtr m_session;
};

} // namespace

ComPtr<IRDOStore> makeStore(const SessionPtr &session, const std::shared_ptr<StoreHandle> &store)
{
    return makeCom<StoreObject>(session, store);
}

ComPtr<IRDOFolder> makeFolder(const SessionPtr &session, const std::shared_ptr<StoreHandle> &store,
                              qint64 folderId)
{
    // The folder row is read before the object exists, so an unknown id fails here as E_FAIL and
    // no object is made.
    return makeCom<Folder>(session, store,
                           guarded([&] { return store->store().folder(folderId); }));
}

ComPtr<IRDOStores> makeStores(const SessionPtr &session)
{
    return makeCom<Stores>(session);
}

} // namespace mailstore
