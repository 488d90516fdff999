#pragma once

// The process-wide parts of the layer: the running-object table, the ProgID registry, the
// class objects that code in this process offers, and late binding by name. One instance for
// the whole process, shared by the program and the modules it loads (libquorvel_com). All of it
// may be used from any thread.

#include "platform/com/Dispatch.h"

// Registers `object` as the active object of `clsid` (the table keeps a reference). The cookie
// identifies the registration for RevokeActiveObject. A later registration of the same class
// takes over until it is revoked.
QUORVEL_COM_EXPORT HRESULT RegisterActiveObject(IUnknown *object, const CLSID &clsid,
                                                std::uint32_t *cookie);
// E_INVALIDARG for an unknown cookie.
QUORVEL_COM_EXPORT HRESULT RevokeActiveObject(std::uint32_t cookie);
// The active object of `clsid` with a reference for the caller; MK_E_UNAVAILABLE when none.
QUORVEL_COM_EXPORT HRESULT GetActiveObject(const CLSID &clsid, IUnknown **object);

// Maps a programmatic identifier such as "Outlook.Application" (compared without regard to
// case) to a class id. Registering a ProgID again replaces its class id.
QUORVEL_COM_EXPORT HRESULT RegisterProgID(const QString &progId, const CLSID &clsid);
QUORVEL_COM_EXPORT HRESULT UnregisterProgID(const QString &progId);
// CO_E_CLASSSTRING when the ProgID is not registered.
QUORVEL_COM_EXPORT HRESULT CLSIDFromProgID(const QString &progId, CLSID *clsid);

// Offers `factory` for creating objects of `clsid` in this process until revoked.
QUORVEL_COM_EXPORT HRESULT CoRegisterClassObject(const CLSID &clsid, IClassFactory *factory,
                                                 std::uint32_t *cookie);
QUORVEL_COM_EXPORT HRESULT CoRevokeClassObject(std::uint32_t cookie);
// Creates an object of `clsid` through its registered class object; REGDB_E_CLASSNOTREG
// when no class object is registered.
QUORVEL_COM_EXPORT HRESULT CoCreateInstance(const CLSID &clsid, const IID &iid, void **object);

// Late binding: read a property, write one, or call a method by name on any dispatch object.
// Arguments are in declaration order; pass Variant::missing() for an optional argument left
// out. Every failure throws ComError naming the member: an unknown name
// (DISP_E_UNKNOWNNAME), a wrong argument count, or the callee's own error (its HRESULT and
// description when it reported one).
[[nodiscard]] QUORVEL_COM_EXPORT Variant DispatchGet(IDispatch *object, const QString &name);
QUORVEL_COM_EXPORT void DispatchPut(IDispatch *object, const QString &name, const Variant &value);
QUORVEL_COM_EXPORT Variant DispatchCall(IDispatch *object, const QString &name,
                                        const QList<Variant> &args = {});

// Creates the automation object of `progId` and returns its dispatch interface, as a late-bound
// client does: CLSIDFromProgID, then CoCreateInstance. Throws ComError.
[[nodiscard]] QUORVEL_COM_EXPORT ComPtr<IDispatch> CreateOleObject(const QString &progId);
