#pragma once

// The small COM-like object layer that both sides of the mail-store module boundary share:
// identifiers, result codes, the error exception, IUnknown with reference counting and its smart
// pointer, and a base class that implements IUnknown for any set of interfaces.
//
// Only what the program, the mail store and the tests use is here. Objects follow COM's rules:
// a method that hands out an interface pointer has added a reference for the caller; ComPtr
// takes care of releasing it.

#include "platform/Exception.h"

#include <QString>
#include <QUuid>

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

// Compiled in both the program and the module; one definition, exported from libquorvel_com.
#define QUORVEL_COM_EXPORT __attribute__((visibility("default")))

using GUID = QUuid;
using IID = GUID;
using CLSID = GUID;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
[[nodiscard]] QUORVEL_COM_EXPORT QString GuidToString(const GUID &guid);
// The braced text form (any case); a null GUID when the text is not one.
[[nodiscard]] QUORVEL_COM_EXPORT GUID StringToGuid(QStringView text);

using HRESULT = std::int32_t;

constexpr HRESULT hresult(std::uint32_t code)
{
    return static_cast<HRESULT>(code);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = hresult(0x80004002);
inline constexpr HRESULT E_POINTER = hresult(0x80004003);
inline constexpr HRESULT E_ABORT = hresult(0x80004004);
inline constexpr HRESULT E_FAIL = hresult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = hresult(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = hresult(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = hresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = hresult(0x80070057);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = hresult(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = hresult(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = hresult(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = hresult(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = hresult(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = hresult(0x80020007);
inline constexpr HRESULT DISP_E_EXCEPTION = hresult(0x80020009);
inline constexpr HRESULT DISP_E_BADINDEX = hresult(0x8002000B);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = hresult(0x8002000E);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = hresult(0x8002802B);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = hresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hresult(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = hresult(0x80040154);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = hresult(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = hresult(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = hresult(0x80040202);
inline constexpr HRESULT MK_E_UNAVAILABLE = hresult(0x800401E3);
inline constexpr HRESULT CO_E_CLASSSTRING = hresult(0x800401F3);

constexpr bool SUCCEEDED(HRESULT hr)
{
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr)
{
    return hr < 0;
}

// "0x80004002" style text of a result code.
[[nodiscard]] QUORVEL_COM_EXPORT QString HResultToString(HRESULT hr);

// A failed COM call. The message names the operation and the code; code() is what a caller
// compares against the constants above.
class QUORVEL_COM_EXPORT ComError : public Exception {
public:
    ComError(HRESULT code, const QString &message);
    ~ComError() override;
    [[nodiscard]] HRESULT code() const noexcept { return m_code; }

private:
    HRESULT m_code;
};

// Throws ComError(hr, what + the code) when hr is a failure; returns hr otherwise.
QUORVEL_COM_EXPORT HRESULT OleCheck(HRESULT hr, const QString &what = {});

// The root interface. Implementations are destroyed by their last Release().
struct QUORVEL_COM_EXPORT IUnknown {
    static constexpr IID IID_{0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00,
                              0x00,       0x00,   0x00,   0x00, 0x46};

    // On success stores an added reference in *object; on E_NOINTERFACE stores nullptr.
    virtual HRESULT QueryInterface(const IID &iid, void **object) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// Owns one reference to an interface. Copying adds a reference, destruction releases it.
template<class T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Adds a reference of its own; the caller keeps its pointer's reference.
    explicit ComPtr(T *p) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    ComPtr(const ComPtr &o) : ComPtr(o.m_p) {}
    ComPtr(ComPtr &&o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    template<class U, class = std::enable_if_t<std::is_convertible_v<U *, T *>>>
    ComPtr(const ComPtr<U> &o) : ComPtr(static_cast<T *>(o.get()))
    {
    }
    ~ComPtr() { reset(); }
    ComPtr &operator=(ComPtr o) noexcept
    {
        std::swap(m_p, o.m_p);
        return *this;
    }

    // Takes over a reference that the caller owns (from QueryInterface or a creating call).
    [[nodiscard]] static ComPtr adopt(T *p)
    {
        ComPtr r;
        r.m_p = p;
        return r;
    }
    // Gives up the reference without releasing it.
    [[nodiscard]] T *detach() { return std::exchange(m_p, nullptr); }
    void reset()
    {
        if (T *p = std::exchange(m_p, nullptr))
            p->Release();
    }
    // For out-parameters: releases what is held and returns the slot to fill.
    [[nodiscard]] T **put()
    {
        reset();
        return &m_p;
    }
    [[nodiscard]] void **putVoid() { return reinterpret_cast<void **>(put()); }

    [[nodiscard]] T *get() const { return m_p; }
    T *operator->() const { return m_p; }
    T &operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    friend bool operator==(const ComPtr &a, const ComPtr &b) { return a.m_p == b.m_p; }

    // The interface U of the same object, or null when it does not have it.
    template<class U> [[nodiscard]] ComPtr<U> query() const
    {
        ComPtr<U> r;
        if (m_p && FAILED(m_p->QueryInterface(U::IID_, r.putVoid())))
            r.reset();
        return r;
    }

private:
    T *m_p = nullptr;
};

// Implements IUnknown for an object that offers the interfaces `Interfaces...` (each derived
// from IUnknown, each with a static IID_ and, if it extends another interface than IUnknown, a
// `using Base = ...`). QueryInterface answers for every interface in those chains. The count
// starts at 0; makeCom() hands out the first reference.
template<class... Interfaces> class ComObject : public Interfaces... {
public:
    HRESULT QueryInterface(const IID &iid, void **object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (iid == IUnknown::IID_) {
            *object = static_cast<IUnknown *>(static_cast<First *>(this));
        } else if (!(findIn<Interfaces>(iid, object) || ...)) {
            if (!queryOther(iid, object))
                return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() override { return ++m_refs; }
    std::uint32_t Release() override
    {
        const std::uint32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    ~ComObject() override = default;
    // Extra interfaces an object answers for (e.g. a dispatch interface under its own IID).
    // Store the pointer without adding a reference; QueryInterface adds it.
    virtual bool queryOther(const IID &, void **) { return false; }

private:
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

    template<class I> bool findIn(const IID &iid, void **object)
    {
        if constexpr (std::is_same_v<I, IUnknown>) {
            return false;
        } else {
            if (iid == I::IID_) {
                *object = static_cast<I *>(this);
                return true;
            }
            return findBase<I>(iid, object);
        }
    }
    template<class I> bool findBase(const IID &iid, void **object)
    {
        if constexpr (requires { typename I::Base; }) {
            using B = typename I::Base;
            if (iid == B::IID_) {
                *object = static_cast<B *>(static_cast<I *>(this));
                return true;
            }
            return findBase<B>(iid, object);
        } else {
            return false;
        }
    }

    std::atomic<std::uint32_t> m_refs{0};
};

// Creates an object and hands out its first reference.
template<class T, class... Args> [[nodiscard]] ComPtr<T> makeCom(Args &&...args)
{
    return ComPtr<T>(new T(std::forward<Args>(args)...));
}
