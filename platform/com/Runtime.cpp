/*
 * Keeps the process-wide tables behind one mutex: active objects, class objects and a map from
 * ProgID to CLSID. It also provides late-binding helpers on top of IDispatch. Both registration
 * lists are vectors searched from the back, so the latest registration of a class is the one
 * served. Cookies for both lists come from a single counter. Late binding resolves a name with
 * GetIDsOfNames, calls Invoke, and turns any failure into a ComError that names the member.
 */
#include "platform/com/Runtime.h"

#include <QHash>

#include <mutex>
#include <vector>

namespace {

// Holds the object for as long as the registration lasts.
struct Registration {
    std::uint32_t cookie;
    CLSID clsid;
    ComPtr<IUnknown> object;
};

// The single mutex guards all four members. nextCookie serves both lists, so a cookie from one
// list does not match an entry of the other.
struct Tables {
    std::mutex mutex;
    std::vector<Registration> active;
    std::vector<Registration> classObjects;
    QHash<QString, CLSID> progIds; // upper-cased ProgID
    std::uint32_t nextCookie = 1;
};

// A function-local static, so it is initialised on first use, which C++ makes thread-safe.
Tables &tables()
{
    static Tables t;
    return t;
}

// The pointers are checked before the lock is taken. Registering the same object twice gives two
// entries with separate cookies.
HRESULT registerIn(std::vector<Registration> &list, IUnknown *object, const CLSID &clsid,
                   std::uint32_t *cookie)
{
    if (!object || !cookie)
        return E_POINTER;
    Tables &t = tables();
    const std::lock_guard lock(t.mutex);
    *cookie = t.nextCookie++;
    list.push_back({*cookie, clsid, ComPtr<IUnknown>(object)});
    return S_OK;
}

HRESULT revokeIn(std::vector<Registration> &list, std::uint32_t cookie)
{
    ComPtr<IUnknown> released; // released outside the lock: its destructor may call back in
    Tables &t = tables();
    {
        const std::lock_guard lock(t.mutex);
        // Removes the first entry with the cookie. Because cookies are not reused, at most one
        // entry matches.
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->cookie == cookie) {
                released = std::move(it->object);
                list.erase(it);
                return S_OK;
            }
    }
    // Also reached when the same cookie is revoked a second time.
    return E_INVALIDARG;
}

// The caller must hold the mutex. Searching from the back makes the newest entry win: if A and
// then B are registered for one CLSID, B is returned until it is revoked, and A is returned after
// that.
ComPtr<IUnknown> latest(const std::vector<Registration> &list, const CLSID &clsid)
{
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->clsid == clsid)
            return it->object;
    return {};
}

// For DISP_E_EXCEPTION the callee's scode is used, falling back to DISP_E_EXCEPTION when scode is
// S_OK, and the message becomes "Name: description". Any other code is reported as "Name failed
// (...)".
ComError callError(const QString &name, HRESULT hr, const EXCEPINFO &info)
{
    if (hr == DISP_E_EXCEPTION) {
        const HRESULT code = info.scode != S_OK ? info.scode : hr;
        return ComError(code, QStringLiteral("%1: %2").arg(name, info.description));
    }
    return ComError(hr, QStringLiteral("%1 failed (%2)").arg(name, HResultToString(hr)));
}

Variant invokeByName(IDispatch *object, const QString &name, std::uint16_t flags,
                     DISPPARAMS &params)
{
    if (!object)
        throw ComError(E_POINTER, QStringLiteral("%1 on no object").arg(name));
    DISPID id = DISPID_UNKNOWN;
    // Only one name is sent, so no named-argument ids are looked up.
    const HRESULT found =
        object->GetIDsOfNames(IID_NULL, QStringList{name}, LOCALE_USER_DEFAULT, &id);
    if (FAILED(found))
        throw ComError(found, QStringLiteral("The object has no member \"%1\"").arg(name));
    Variant result;
    EXCEPINFO info;
    const HRESULT hr =
        object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, params, &result, &info, nullptr);
    if (FAILED(hr))
        throw callError(name, hr, info);
    return result;
}

} // namespace

HRESULT RegisterActiveObject(IUnknown *object, const CLSID &clsid, std::uint32_t *cookie)
{
    return registerIn(tables().active, object, clsid, cookie);
}

HRESULT RevokeActiveObject(std::uint32_t cookie)
{
    return revokeIn(tables().active, cookie);
}

// The lookup and the detach both happen under the lock, so a concurrent revoke cannot drop the
// object in between.
HRESULT GetActiveObject(const CLSID &clsid, IUnknown **object)
{
    if (!object)
        return E_POINTER;
    Tables &t = tables();
    const std::lock_guard lock(t.mutex);
    *object = latest(t.active, clsid).detach();
    return *object ? S_OK : MK_E_UNAVAILABLE;
}

HRESULT RegisterProgID(const QString &progId, const CLSID &clsid)
{
    Tables &t = tables();
    const std::lock_guard lock(t.mutex);
    // Inserting an existing key replaces its CLSID.
    t.progIds.insert(progId.toUpper(), clsid);
    return S_OK;
}

HRESULT UnregisterProgID(const QString &progId)
{
    Tables &t = tables();
    const std::lock_guard lock(t.mutex);
    return t.progIds.remove(progId.toUpper()) ? S_OK : E_INVALIDARG;
}

HRESULT CLSIDFromProgID(const QString &progId, CLSID *clsid)
{
    if (!clsid)
        return E_POINTER;
    Tables &t = tables();
    const std::lock_guard lock(t.mutex);
    const auto it = t.progIds.constFind(progId.toUpper());
    // The output is reset even on a miss, so the caller never reads a stale CLSID.
    if (it == t.progIds.constEnd()) {
        *clsid = CLSID();
        return CO_E_CLASSSTRING;
    }
    *clsid = *it;
    return S_OK;
}

HRESULT CoRegisterClassObject(const CLSID &clsid, IClassFactory *factory, std::uint32_t *cookie)
{
    return registerIn(tables().classObjects, factory, clsid, cookie);
}

HRESULT CoRevokeClassObject(std::uint32_t cookie)
{
    return revokeIn(tables().classObjects, cookie);
}

HRESULT CoCreateInstance(const CLSID &clsid, const IID &iid, void **object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    ComPtr<IClassFactory> factory;
    {
        Tables &t = tables();
        const std::lock_guard lock(t.mutex);
        // Only the factory lookup happens under the lock. CreateInstance runs after the lock is
        // released, because std::mutex is not recursive and a factory that registers an active
        // object from inside CreateInstance would otherwise deadlock.
        factory = latest(t.classObjects, clsid).query<IClassFactory>();
    }
    if (!factory)
        return REGDB_E_CLASSNOTREG;
    // No outer unknown is passed, so aggregation is not requested.
    return factory->CreateInstance(nullptr, iid, object);
}

Variant DispatchGet(IDispatch *object, const QString &name)
{
    DISPPARAMS none;
    // Sends both get and method flags, so a member that DispatchTableBase serves as a method with
    // no arguments can also be read this way.
    return invokeByName(object, name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, none);
}

void DispatchPut(IDispatch *object, const QString &name, const Variant &value)
{
    DISPPARAMS params;
    params.args.push_back(value);
    // This is the named-argument form that DispatchTableBase::invoke accepts for a put.
    params.namedArgs.push_back(-3); // DISPID_PROPERTYPUT
    invokeByName(object, name, DISPATCH_PROPERTYPUT, params);
}

Variant DispatchCall(IDispatch *object, const QString &name, const QList<Variant> &args)
{
    DISPPARAMS params = DISPPARAMS::fromPositional(args);
    // Also sends the get flag, so a property that takes arguments can be reached through this
    // call.
    return invokeByName(object, name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, params);
}

ComPtr<IDispatch> CreateOleObject(const QString &progId)
{
    CLSID clsid;
    // Each step goes through OleCheck with a message that names the ProgID.
    OleCheck(CLSIDFromProgID(progId, &clsid), QStringLiteral("Class of \"%1\"").arg(progId));
    ComPtr<IDispatch> object;
    OleCheck(CoCreateInstance(clsid, IDispatch::IID_, object.putVoid()),
             QStringLiteral("Creating \"%1\"").arg(progId));
    return object;
}
