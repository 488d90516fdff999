/*
 * Fakes of the messaging session, its stores, folders and folder lists, built in memory so tests
 * can walk a folder tree and make chosen calls throw. Each fake derives from FakeDispatch, whose
 * failing set names the calls that raise a ComError, and the overridden accessors run that check
 * before they return their field. A FakeSession hands out its FakeStores, each FakeStore has an
 * IPMRootFolder, and the subfolders of a folder are a FakeFolders list filled by FakeFolder::add.
 * Calls the tree walk does not need throw E_NOTIMPL through unused().
 */
#pragma once

// Small stand-ins for the messaging library's stores and folders whose calls fail on request,
// for the failure rules of the folder tree.

#include "messaging/Messaging.h"

#include <QList>
#include <QSet>

// IDispatch of a fake: no names, nothing to invoke.
template<class I> class FakeDispatch : public ComObject<I> {
public:
    // Reports zero type infos, so nothing can be looked up or invoked by name on a fake, and the
    // other IDispatch calls below return E_NOTIMPL.
    HRESULT GetTypeInfoCount(std::uint32_t *count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID &, const QStringList &, LCID, DISPID *) override
    {
        return E_NOTIMPL;
    }
    HRESULT Invoke(DISPID, const IID &, LCID, std::uint16_t, DISPPARAMS &, Variant *, EXCEPINFO *,
                   std::uint32_t *) override
    {
        return E_NOTIMPL;
    }

    // Names of the calls that throw.
    QSet<QString> failing;

protected:
    // Called first by each faked accessor: when name is in failing, it throws a ComError with
    // E_FAIL and the text "<name> failed" before any state changes.
    void call(const char *name) const
    {
        if (failing.contains(QLatin1String(name)))
            throw ComError(E_FAIL, QStringLiteral("%1 failed").arg(QLatin1String(name)));
    }
    // Marked noreturn so that the overrides below that only call it need no return statement;
    // reaching any of them throws E_NOTIMPL.
    [[noreturn]] static void unused() { throw ComError(E_NOTIMPL, QStringLiteral("not faked")); }
};

class FakeFolder;

// GetFirst/GetNext over a list; "GetFirst" and "GetNext" can fail.
class FakeFolders : public FakeDispatch<IRDOFolders> {
public:
    QList<ComPtr<IRDOFolder>> folders;
    // The check comes before the cursor reset, so a failing GetFirst leaves the position as it
    // was.
    ComPtr<IRDOFolder> GetFirst() override
    {
        call("GetFirst");
        m_next = 0;
        return GetNextUnchecked();
    }
    ComPtr<IRDOFolder> GetNext() override
    {
        call("GetNext");
        return GetNextUnchecked();
    }

private:
    ComPtr<IRDOFolder> GetNextUnchecked()
    {
        // Past the end it returns an empty ComPtr, which ends the walk; with two folders,
        // GetFirst, GetNext and GetNext yield the first, the second, then empty.
        return m_next < folders.size() ? folders.at(m_next++) : ComPtr<IRDOFolder>();
    }
    qsizetype m_next = 0;
};

class FakeFolder : public FakeDispatch<IRDOFolder> {
public:
    QString name;
    QString entryId;
    QString storeId;
    int itemType = 0;
    ComPtr<FakeFolders> subfolders = makeCom<FakeFolders>();

    // The comma operator runs the failure check, then yields the field.
    QString EntryID() override { return call("EntryID"), entryId; }
    QString Name() override { return call("Name"), name; }
    QString StoreID() override { return call("StoreID"), storeId; }
    ComPtr<IRDOItems> Items() override { unused(); }
    ComPtr<IRDOFolders> Folders() override
    {
        call("Folders");
        // Each call returns the same list object, so every caller shares its one cursor.
        return ComPtr<IRDOFolders>(subfolders);
    }
    int DefaultItemType() override { return call("DefaultItemType"), itemType; }
    QString FolderPath() override { unused(); }

    // Adds a subfolder and returns it.
    FakeFolder &add(const QString &folderName, int type = 0)
    {
        // The child gets the entry id "F-" plus its name and this folder's store id; the list
        // keeps it alive, so the returned reference outlives the local pointer.
        const ComPtr<FakeFolder> child = makeCom<FakeFolder>();
        child->name = folderName;
        child->entryId = QStringLiteral("F-") + folderName;
        child->storeId = storeId;
        child->itemType = type;
        subfolders->folders << ComPtr<IRDOFolder>(child);
        return *child;
    }
};

class FakeStore : public FakeDispatch<IRDOStore> {
public:
    QString name;
    QString entryId;
    int kind = 2;
    ComPtr<FakeFolder> root = makeCom<FakeFolder>();

    QString EntryID() override { return call("EntryID"), entryId; }
    QString Name() override { return call("Name"), name; }
    int StoreKind() override { return call("StoreKind"), kind; }
    ComPtr<IRDOFolder> IPMRootFolder() override
    {
        call("IPMRootFolder");
        return ComPtr<IRDOFolder>(root);
    }
    ComPtr<IRDOFolder> GetDefaultFolder(int) override { unused(); }
};

// Item(i) of a position listed in `failingPositions` throws.
class FakeStores : public FakeDispatch<IRDOStores> {
public:
    QList<ComPtr<FakeStore>> stores;
    QSet<int> failingPositions;

    int Count() override { return call("Count"), int(stores.size()); }
    ComPtr<IRDOStore> Item(int position, const Variant &) override
    {
        // Positions are 1-based; the check runs before the lookup, and this call ignores the
        // failing set, which Count still honours.
        if (failingPositions.contains(position))
            throw ComError(DISP_E_BADINDEX, QStringLiteral("Item failed"));
        return ComPtr<IRDOStore>(stores.at(position - 1));
    }
};

// Opens the stores of a FakeStores by entry id; "GetStoreFromID" can fail.
class FakeSession : public FakeDispatch<IRDOSession> {
public:
    ComPtr<FakeStores> stores = makeCom<FakeStores>();

    void Logon(const Variant &, const Variant &, const Variant &, const Variant &, const Variant &,
               const Variant &) override
    {
    }
    void Logoff() override {}
    ComPtr<IRDOStores> Stores() override { return ComPtr<IRDOStores>(stores); }
    ComPtr<IRDOFolder> GetDefaultFolder(int) override { unused(); }
    ComPtr<IRDOMail> GetMessageFromID(const QString &, const Variant &, const Variant &) override
    {
        unused();
    }
    ComPtr<IRDOFolder> GetFolderFromID(const QString &, const Variant &, const Variant &) override
    {
        unused();
    }
    ComPtr<IRDOStore> GetStoreFromID(const QString &entryId, const Variant &) override
    {
        // Searches the stores by exact entry id; an id that matches none throws E_FAIL "no such
        // store", as a failing call does.
        call("GetStoreFromID");
        for (const ComPtr<FakeStore> &store : stores->stores)
            if (store->entryId == entryId)
                return ComPtr<IRDOStore>(store);
        throw ComError(E_FAIL, QStringLiteral("no such store"));
    }
    ComPtr<IRDOAddressEntry> CurrentUser() override { unused(); }
    ComPtr<IRDOMail> GetMessageFromMsgFile(const QString &, const Variant &) override { unused(); }
    QString OwnKeyFingerprint() override { unused(); }
    QString KnownKey(const QString &) override { unused(); }
    QString PinnedKey(const QString &) override { unused(); }
    void PinKey(const QString &, const QString &, const QString &) override { unused(); }
    QString PinSource(const QString &) override { unused(); }
    void UnpinKey(const QString &) override { unused(); }
    QString OwnPublicKey() override { unused(); }
    QString PinKeyFromFile(const QString &, const QString &) override { unused(); }
    QString OutlookVersion() override { return QStringLiteral("16.0.0.0"); }
    ComPtr<IRDOFolder> PickFolder(const Variant &, const Variant &, const Variant &,
                                  const Variant &, int) override
    {
        unused();
    }
};
