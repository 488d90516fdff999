// A stand-in messaging library for the loader's tests, built as a loadable module in three
// forms: a working one, one whose DllGetClassObject refuses every class, and (with
// FAKE_NO_EXPORT) one that exports nothing.

#include "messaging/Messaging.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/DispatchTable.h"

#ifndef FAKE_NO_EXPORT

namespace {

// Throws E_NOTIMPL as a ComError, so any session call the tests do not use fails loudly; being
// [[noreturn]] lets the non-void overrides below end without a return statement.
[[noreturn]] void notHere()
{
    throw ComError(E_NOTIMPL, QStringLiteral("not in the test module"));
}

// Only Logon, Logoff and OutlookVersion do anything here; every other IRDOSession method ends in
// notHere, so a test that reaches one gets a ComError.
class FakeSession final : public DispatchObject<FakeSession, IRDOSession> {
public:
    static const DispatchTable<FakeSession> &dispatchTable()
    {
        // Built once on first use as a function-local static; it exposes OutlookVersion by name,
        // so a caller can read it through the dispatch path as well as through the virtual call.
        static const auto t =
            DispatchTable<FakeSession>(IRDOSession::IID_, "RDOSession")
                .get("OutlookVersion", [](FakeSession &s) { return Variant(s.OutlookVersion()); });
        return t;
    }
    // Accepts and ignores all six arguments, so a test can log on with no profile behind the
    // session.
    void Logon(const Variant &, const Variant &, const Variant &, const Variant &, const Variant &,
               const Variant &) override
    {
    }
    void Logoff() override {}
    ComPtr<IRDOStores> Stores() override { notHere(); }
    ComPtr<IRDOFolder> GetDefaultFolder(int) override { notHere(); }
    ComPtr<IRDOMail> GetMessageFromID(const QString &, const Variant &, const Variant &) override
    {
        notHere();
    }
    ComPtr<IRDOFolder> GetFolderFromID(const QString &, const Variant &, const Variant &) override
    {
        notHere();
    }
    ComPtr<IRDOStore> GetStoreFromID(const QString &, const Variant &) override { notHere(); }
    ComPtr<IRDOAddressEntry> CurrentUser() override { notHere(); }
    ComPtr<IRDOMail> GetMessageFromMsgFile(const QString &, const Variant &) override { notHere(); }
    QString OwnKeyFingerprint() override { notHere(); }
    QString KnownKey(const QString &) override { notHere(); }
    QString PinnedKey(const QString &) override { notHere(); }
    void PinKey(const QString &, const QString &, const QString &) override { notHere(); }
    QString PinSource(const QString &) override { notHere(); }
    void UnpinKey(const QString &) override { notHere(); }
    QString OwnPublicKey() override { notHere(); }
    QString PinKeyFromFile(const QString &, const QString &) override { notHere(); }
    // tst_loader compares this exact text, both from the direct call and from the read by name.
    QString OutlookVersion() override { return QStringLiteral("16.0.0.0 (test module)"); }
    ComPtr<IRDOFolder> PickFolder(const Variant &, const Variant &, const Variant &,
                                  const Variant &, int) override
    {
        notHere();
    }
};

} // namespace

// Exported with default visibility so the loader can find it by name. It clears *object before any
// check, so each path that returns early leaves the out pointer null.
extern "C" __attribute__((visibility("default"))) HRESULT
DllGetClassObject(const CLSID &clsid, const IID &iid, void **object)
{
    *object = nullptr;
#ifdef FAKE_REFUSE_CLASS
    // In the FAKE_REFUSE_CLASS build every class is refused whatever was asked for, which gives
    // the loader's "class refused" case its error code.
    Q_UNUSED(clsid);
    Q_UNUSED(iid);
    return CLASS_E_CLASSNOTAVAILABLE;
#else
    // Only CLSID_RDOSession is served; any other class gets the same refusal as the refusing
    // build.
    if (clsid != CLSID_RDOSession)
        return CLASS_E_CLASSNOTAVAILABLE;
    // The factory holds a lambda that makes a new FakeSession for each instance it creates; the
    // caller receives the factory itself through the interface it asked for.
    const auto factory =
        makeCom<ClassFactory>([] { return ComPtr<IUnknown>(makeCom<FakeSession>()); });
    return factory->QueryInterface(iid, object);
#endif
}

#else

// The FAKE_NO_EXPORT build exports only this unrelated symbol, so the file loads as a module but
// the lookup of DllGetClassObject fails.
extern "C" __attribute__((visibility("default"))) int SomethingElse()
{
    return 1;
}

#endif
