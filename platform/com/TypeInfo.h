#pragma once

#include "platform/com/Dispatch.h"

#include <memory>

// Type information declared in code: dispatch interfaces with their members and classes with
// their implemented interfaces, gathered in a type library. Enough for generic sinks to find an
// object's event interface and for late binding to list members.
//
//     auto lib = TypeLibraryBuilder(LIBID_Store, "Store")
//                    .dispatchInterface(IID_StoreEvents, "IStoreEvents")
//                    .method(1, "OnMessageCreatedEx", ArgCount{.total = 2})
//                    .coclass(CLSID_Store, "Store")
//                    .implements(IID_Store, IMPLTYPEFLAG_FDEFAULT)
//                    .implements(IID_StoreEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)
//                    .build();
//
// A library and its type infos live as one object: a reference to any of them keeps all alive.
class QUORVEL_COM_EXPORT TypeLibraryBuilder {
public:
    TypeLibraryBuilder(const GUID &libraryId, const QString &name);
    ~TypeLibraryBuilder();
    TypeLibraryBuilder(TypeLibraryBuilder &&) noexcept;

    // Starts a dispatch interface (TKIND_DISPATCH); the members that follow belong to it.
    TypeLibraryBuilder &dispatchInterface(const IID &iid, const QString &name);
    TypeLibraryBuilder &method(MEMBERID id, const QString &name, ArgCount count = NoArguments);
    TypeLibraryBuilder &property(MEMBERID id, const QString &name);
    // Starts a class (TKIND_COCLASS); the `implements` that follow belong to it. An implemented
    // interface that the library does not describe has no referenced type info.
    TypeLibraryBuilder &coclass(const CLSID &clsid, const QString &name);
    TypeLibraryBuilder &implements(const IID &iid, std::int32_t implTypeFlags = 0);

    // The finished library; the builder is empty afterwards.
    [[nodiscard]] ComPtr<ITypeLib> build();

    struct Data;

private:
    std::unique_ptr<Data> m_data;
};

// The type info that `library` holds for `guid`; throws ComError when it has none.
[[nodiscard]] QUORVEL_COM_EXPORT ComPtr<ITypeInfo> typeInfoOf(ITypeLib *library, const GUID &guid);
