#pragma once

// IDispatch, type information and connection points: what late binding by name and generic
// event sinks need.

#include "platform/com/Variant.h"

#include <QStringList>

#include <vector>

using DISPID = std::int32_t;
using MEMBERID = DISPID;
using LCID = std::uint32_t;
using HREFTYPE = std::uint32_t;

inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr MEMBERID MEMBERID_NIL = -1;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;

inline constexpr std::uint16_t DISPATCH_METHOD = 1;
inline constexpr std::uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr std::uint16_t DISPATCH_PROPERTYPUT = 4;

// IID_NULL: the riid argument of GetIDsOfNames and Invoke.
inline constexpr IID IID_NULL{};

// The arguments of one Invoke, laid out as COM lays them out: `args` holds the named arguments
// first (their ids in `namedArgs`, same order), then the positional arguments last-first.
struct DISPPARAMS {
    std::vector<Variant> args;
    std::vector<DISPID> namedArgs;

    [[nodiscard]] std::size_t positionalCount() const { return args.size() - namedArgs.size(); }
    // Positional argument k in declaration order (0 = first); `k` < positionalCount().
    [[nodiscard]] const Variant &positional(std::size_t k) const
    {
        return args[args.size() - 1 - k];
    }
    // Builds the block for a call with these positional arguments in declaration order.
    [[nodiscard]] static DISPPARAMS fromPositional(const QList<Variant> &inOrder)
    {
        DISPPARAMS p;
        p.args.assign(inOrder.rbegin(), inOrder.rend());
        return p;
    }
};

// What a failed Invoke (DISP_E_EXCEPTION) reports about the callee's error.
struct EXCEPINFO {
    QString source;
    QString description;
    HRESULT scode = S_OK;
};

// How many arguments a method takes, the last `optional` of which a caller may leave out:
// ArgCount{.total = 2, .optional = 1}.
struct ArgCount {
    int total = 0;
    int optional = 0;
};
inline constexpr ArgCount NoArguments{};

struct ITypeInfo;
struct ITypeLib;

struct QUORVEL_COM_EXPORT IDispatch : IUnknown {
    static constexpr IID IID_{0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00,
                              0x00,       0x00,   0x00,   0x00, 0x46};

    // 1 when GetTypeInfo(0) gives the object's type information, else 0.
    virtual HRESULT GetTypeInfoCount(std::uint32_t *count) = 0;
    virtual HRESULT GetTypeInfo(std::uint32_t index, LCID lcid, ITypeInfo **info) = 0;
    // Fills ids (names.size() entries); names are compared without regard to case.
    // DISP_E_UNKNOWNNAME when one is not known (its id is then DISPID_UNKNOWN).
    virtual HRESULT GetIDsOfNames(const IID &riid, const QStringList &names, LCID lcid,
                                  DISPID *ids) = 0;
    // `result`, `exception` and `argError` may be null. DISP_E_EXCEPTION fills `exception`.
    virtual HRESULT Invoke(DISPID id, const IID &riid, LCID lcid, std::uint16_t flags,
                           DISPPARAMS &params, Variant *result, EXCEPINFO *exception,
                           std::uint32_t *argError) = 0;
};

enum TYPEKIND : std::int32_t {
    TKIND_ENUM = 0,
    TKIND_RECORD = 1,
    TKIND_MODULE = 2,
    TKIND_INTERFACE = 3,
    TKIND_DISPATCH = 4,
    TKIND_COCLASS = 5,
    TKIND_ALIAS = 6,
    TKIND_UNION = 7,
};

inline constexpr std::int32_t IMPLTYPEFLAG_FDEFAULT = 1;
inline constexpr std::int32_t IMPLTYPEFLAG_FSOURCE = 2;

enum INVOKEKIND : std::int32_t {
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
};

struct TYPEATTR {
    GUID guid;
    TYPEKIND typekind = TKIND_DISPATCH;
    std::uint16_t cFuncs = 0;     // function descriptions
    std::uint16_t cImplTypes = 0; // implemented interfaces (of a class)
};

struct FUNCDESC {
    MEMBERID memid = MEMBERID_NIL;
    INVOKEKIND invkind = INVOKE_FUNC;
    std::int16_t cParams = 0;
    std::int16_t cParamsOpt = 0; // trailing parameters that may be left out
};

struct QUORVEL_COM_EXPORT ITypeInfo : IUnknown {
    static constexpr IID IID_{0x00020401, 0x0000, 0x0000, 0xC0, 0x00, 0x00,
                              0x00,       0x00,   0x00,   0x00, 0x46};

    virtual HRESULT GetTypeAttr(TYPEATTR *attr) = 0;
    // TYPE_E_ELEMENTNOTFOUND for an index past the end.
    virtual HRESULT GetFuncDesc(std::uint32_t index, FUNCDESC *desc) = 0;
    // The member's name (MEMBERID_NIL: the type's own name); `doc` may be null.
    virtual HRESULT GetDocumentation(MEMBERID id, QString *name, QString *doc) = 0;
    // Flags of the class's implemented interface at `index` (IMPLTYPEFLAG_*).
    virtual HRESULT GetImplTypeFlags(std::uint32_t index, std::int32_t *flags) = 0;
    virtual HRESULT GetRefTypeOfImplType(std::uint32_t index, HREFTYPE *ref) = 0;
    virtual HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo **info) = 0;
    // The type library that holds this type, and the type's position in it.
    virtual HRESULT GetContainingTypeLib(ITypeLib **lib, std::uint32_t *index) = 0;
    virtual HRESULT GetIDsOfNames(const QStringList &names, MEMBERID *ids) = 0;
};

struct QUORVEL_COM_EXPORT ITypeLib : IUnknown {
    static constexpr IID IID_{0x00020402, 0x0000, 0x0000, 0xC0, 0x00, 0x00,
                              0x00,       0x00,   0x00,   0x00, 0x46};

    virtual std::uint32_t GetTypeInfoCount() = 0;
    virtual HRESULT GetTypeInfo(std::uint32_t index, ITypeInfo **info) = 0;
    // TYPE_E_ELEMENTNOTFOUND when the library does not describe `guid`.
    virtual HRESULT GetTypeInfoOfGuid(const GUID &guid, ITypeInfo **info) = 0;
};

struct QUORVEL_COM_EXPORT IProvideClassInfo : IUnknown {
    static constexpr IID IID_{0xB196B283, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00,
                              0xAA,       0x00,   0x34,   0x1D, 0x07};

    // The type information of the object's class (TKIND_COCLASS).
    virtual HRESULT GetClassInfo(ITypeInfo **info) = 0;
};

struct IConnectionPointContainer;

struct QUORVEL_COM_EXPORT IConnectionPoint : IUnknown {
    static constexpr IID IID_{0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00,
                              0xAA,       0x00,   0x34,   0x1D, 0x07};

    virtual HRESULT GetConnectionInterface(IID *iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer **container) = 0;
    // Connects `sink`, which must answer QueryInterface for the connection interface (or
    // IDispatch); the point keeps a reference until Unadvise. CONNECT_E_CANNOTCONNECT otherwise.
    virtual HRESULT Advise(IUnknown *sink, std::uint32_t *cookie) = 0;
    // CONNECT_E_NOCONNECTION for a cookie that is not connected.
    virtual HRESULT Unadvise(std::uint32_t cookie) = 0;
};

struct QUORVEL_COM_EXPORT IEnumConnectionPoints : IUnknown {
    static constexpr IID IID_{0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00,
                              0xAA,       0x00,   0x34,   0x1D, 0x07};

    // Fetches up to `count` points into `points` (each with a reference for the caller);
    // S_FALSE when fewer than `count` were left.
    virtual HRESULT Next(std::uint32_t count, IConnectionPoint **points,
                         std::uint32_t *fetched) = 0;
    virtual HRESULT Skip(std::uint32_t count) = 0;
    virtual HRESULT Reset() = 0;
};

struct QUORVEL_COM_EXPORT IConnectionPointContainer : IUnknown {
    static constexpr IID IID_{0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00,
                              0xAA,       0x00,   0x34,   0x1D, 0x07};

    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints **points) = 0;
    // CONNECT_E_NOCONNECTION when the object has no point for `iid`.
    virtual HRESULT FindConnectionPoint(const IID &iid, IConnectionPoint **point) = 0;
};

struct QUORVEL_COM_EXPORT IClassFactory : IUnknown {
    static constexpr IID IID_{0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00,
                              0x00,       0x00,   0x00,   0x00, 0x46};

    // CLASS_E_NOAGGREGATION when `outer` is given; E_NOINTERFACE when the new object lacks `iid`.
    virtual HRESULT CreateInstance(IUnknown *outer, const IID &iid, void **object) = 0;
    virtual HRESULT LockServer(bool lock) = 0;
};

// The signature of a module's exported class-object entry point.
using DllGetClassObjectFunction = HRESULT (*)(const CLSID &clsid, const IID &iid, void **object);
