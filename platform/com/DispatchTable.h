#pragma once

#include "platform/com/Com.h"
#include "platform/com/Dispatch.h"

#include <functional>
#include <memory>
#include <vector>

// The members that an object offers by name through IDispatch, declared once per class:
//
//     static const DispatchTable<Mail> &table() {
//         static const auto t = DispatchTable<Mail>(IRDOMail::IID_, "RDOMail")
//             .get("Subject", [](Mail &m) { return Variant(m.Subject()); })
//             .put("Subject", [](Mail &m, const Variant &v) { m.SetSubject(v.toString()); })
//             .method("Delete", ArgCount{.total = 1, .optional = 1},
//                     [](Mail &m, const QList<Variant> &a) { ... return Variant(); });
//         return t;
//     }
//
// and served by DispatchObject below. Names are matched without regard to case; ids are given
// in declaration order from 1 (a get and a put of one name share an id). Arguments reach a
// method in declaration order, trailing optional ones that the caller left out as
// Variant::missing(). An exception thrown by a member becomes DISP_E_EXCEPTION with its message
// (and its HRESULT for a ComError) in EXCEPINFO.
class QUORVEL_COM_EXPORT DispatchTableBase {
public:
    using Getter = std::function<Variant(void *)>;
    using Putter = std::function<void(void *, const Variant &)>;
    using Method = std::function<Variant(void *, const QList<Variant> &)>;

    DispatchTableBase(const IID &iid, const QString &typeName);
    ~DispatchTableBase();
    DispatchTableBase(DispatchTableBase &&) noexcept;

    [[nodiscard]] const IID &iid() const;
    HRESULT idsOfNames(const QStringList &names, DISPID *ids) const;
    HRESULT invoke(void *self, DISPID id, std::uint16_t flags, DISPPARAMS &params, Variant *result,
                   EXCEPINFO *exception) const;
    // TKIND_DISPATCH type information listing the members; built once.
    [[nodiscard]] ComPtr<ITypeInfo> typeInfo() const;

protected:
    void addGetter(const QString &name, Getter getter);
    void addPutter(const QString &name, Putter putter);
    void addMethod(const QString &name, ArgCount count, Method method);

private:
    struct Data;
    std::unique_ptr<Data> m_data;
};

template<class T> class DispatchTable : public DispatchTableBase {
public:
    DispatchTable(const IID &iid, const QString &typeName) : DispatchTableBase(iid, typeName) {}

    DispatchTable &&get(const QString &name, std::function<Variant(T &)> f) &&
    {
        addGetter(name, [f](void *self) { return f(*static_cast<T *>(self)); });
        return std::move(*this);
    }
    DispatchTable &&put(const QString &name, std::function<void(T &, const Variant &)> f) &&
    {
        addPutter(name, [f](void *self, const Variant &v) { f(*static_cast<T *>(self), v); });
        return std::move(*this);
    }
    DispatchTable &&method(const QString &name, ArgCount count,
                           std::function<Variant(T &, const QList<Variant> &)> f) &&
    {
        addMethod(name, count, [f](void *self, const QList<Variant> &args) {
            return f(*static_cast<T *>(self), args);
        });
        return std::move(*this);
    }
};

// Implements IUnknown and IDispatch for `Derived` from `Derived::dispatchTable()` (a static
// function returning a const DispatchTable<Derived> &), plus the interfaces listed. The table's
// IID is answered as the dispatch interface too.
template<class Derived, class... Interfaces>
class DispatchObject : public ComObject<Interfaces...> {
public:
    HRESULT GetTypeInfoCount(std::uint32_t *count) override
    {
        if (!count)
            return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t index, LCID, ITypeInfo **info) override
    {
        if (!info)
            return E_POINTER;
        *info = nullptr;
        if (index != 0)
            return DISP_E_BADINDEX;
        *info = Derived::dispatchTable().typeInfo().detach();
        return S_OK;
    }
    HRESULT GetIDsOfNames(const IID &, const QStringList &names, LCID, DISPID *ids) override
    {
        return Derived::dispatchTable().idsOfNames(names, ids);
    }
    HRESULT Invoke(DISPID id, const IID &, LCID, std::uint16_t flags, DISPPARAMS &params,
                   Variant *result, EXCEPINFO *exception, std::uint32_t *) override
    {
        return Derived::dispatchTable().invoke(static_cast<Derived *>(this), id, flags, params,
                                               result, exception);
    }

protected:
    bool queryOther(const IID &iid, void **object) override
    {
        if (iid != Derived::dispatchTable().iid())
            return false;
        *object = static_cast<IDispatch *>(static_cast<Derived *>(this));
        return true;
    }
};
