/*
 * Stores each member of a dispatch table as an entry found both by its upper-cased name and by a
 * 1-based id equal to its position, then serves name lookup, invocation and type information from
 * those entries. The add functions reach entries through Data::entry, which creates an entry on
 * first use of a name, so the getter, putter and method of one name share an id. invoke chooses a
 * putter, getter or method from the dispatch flags and the shape of the arguments, and turns
 * thrown exceptions into DISP_E_EXCEPTION. typeInfo builds a one-interface type library from the
 * entries on its first call and keeps it.
 */
#include "platform/com/DispatchTable.h"

#include "platform/com/TypeInfo.h"

#include <QHash>

#include <mutex>

namespace {
// The DISPID that a caller gives to the named argument that holds the new value of a property put.
constexpr DISPID DISPID_PROPERTYPUT = -3;

// One member. Each callable stays empty until it is declared; params is the total argument count,
// and optional is how many trailing ones may be left out.
struct Entry {
    QString name;
    DISPID id = 0;
    DispatchTableBase::Getter getter;
    DispatchTableBase::Putter putter;
    DispatchTableBase::Method method;
    int params = 0;
    int optional = 0;
};
} // namespace

struct DispatchTableBase::Data {
    IID iid;
    QString typeName;
    std::vector<Entry> entries;
    // Maps to an index into entries, which stays valid because entries are only ever appended.
    QHash<QString, std::size_t> byName; // upper-cased name
    // Concurrent first calls to typeInfo build the library once and share it.
    mutable std::once_flag typeInfoOnce;
    mutable ComPtr<ITypeInfo> typeInfo;

    // Returns the entry for the name, matched without regard to case, and appends one if none
    // exists. For example, get("Subject") followed by put("subject") both reach key "SUBJECT", so
    // they land in entry id 1, and the first spelling is the one kept. The returned reference is
    // only good until the next append.
    Entry &entry(const QString &name)
    {
        const QString key = name.toUpper();
        if (const auto it = byName.constFind(key); it != byName.constEnd())
            return entries[*it];
        // The id is the size plus one before the push, so id n sits at index n-1, which invoke
        // depends on.
        entries.push_back(Entry{name, DISPID(entries.size() + 1), {}, {}, {}, 0, 0});
        byName.insert(key, entries.size() - 1);
        return entries.back();
    }
};

DispatchTableBase::DispatchTableBase(const IID &iid, const QString &typeName)
    : m_data(std::make_unique<Data>())
{
    m_data->iid = iid;
    m_data->typeName = typeName;
}

DispatchTableBase::~DispatchTableBase() = default;
DispatchTableBase::DispatchTableBase(DispatchTableBase &&) noexcept = default;

const IID &DispatchTableBase::iid() const
{
    return m_data->iid;
}

// Declaring the same name again replaces the earlier callable.
void DispatchTableBase::addGetter(const QString &name, Getter getter)
{
    m_data->entry(name).getter = std::move(getter);
}

void DispatchTableBase::addPutter(const QString &name, Putter putter)
{
    m_data->entry(name).putter = std::move(putter);
}

void DispatchTableBase::addMethod(const QString &name, ArgCount count, Method method)
{
    Entry &e = m_data->entry(name);
    e.method = std::move(method);
    e.params = count.total;
    e.optional = count.optional;
}

// The ids array must have room for one id per name. For {"Delete", "Force"}, ids[0] gets Delete's
// id and ids[1] gets DISPID_UNKNOWN, and the call returns DISP_E_UNKNOWNNAME while still filling
// in the member id.
HRESULT DispatchTableBase::idsOfNames(const QStringList &names, DISPID *ids) const
{
    if (!ids)
        return E_POINTER;
    HRESULT hr = S_OK;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const auto it = m_data->byName.constFind(names.at(i).toUpper());
        // Only the first name is a member; the rest would name its arguments, which we do not.
        if (i == 0 && it != m_data->byName.constEnd()) {
            ids[i] = m_data->entries[*it].id;
        } else {
            ids[i] = DISPID_UNKNOWN;
            hr = DISP_E_UNKNOWNNAME;
        }
    }
    return hr;
}

HRESULT DispatchTableBase::invoke(void *self, DISPID id, std::uint16_t flags, DISPPARAMS &params,
                                  Variant *result, EXCEPINFO *exception) const
{
    // Rejects id 0, negative ids and ids past the last entry before they are used as an index.
    if (id < 1 || std::size_t(id) > m_data->entries.size())
        return DISP_E_MEMBERNOTFOUND;
    const Entry &e = m_data->entries[std::size_t(id - 1)];
    const std::size_t positional = params.positionalCount();
    // Copies the failure into EXCEPINFO when the caller asked for it. The call itself always
    // reports DISP_E_EXCEPTION, and the callee's HRESULT travels in scode.
    auto fail = [&](HRESULT code, const QString &message) {
        if (exception)
            *exception = EXCEPINFO{m_data->typeName, message, code};
        return DISP_E_EXCEPTION;
    };
    try {
        // A put is tested first, so a put flag wins even when other flags are set as well.
        if (flags & DISPATCH_PROPERTYPUT) {
            if (!e.putter)
                return DISP_E_MEMBERNOTFOUND;
            if (params.args.empty())
                return DISP_E_BADPARAMCOUNT;
            // The value is the argument named DISPID_PROPERTYPUT, else the only positional one.
            const bool named =
                params.namedArgs.size() == 1 && params.namedArgs.front() == DISPID_PROPERTYPUT;
            // The value is accepted either as the lone named argument or as exactly one positional
            // argument with no named ones. Two positional arguments return DISP_E_BADPARAMCOUNT.
            if (!named && (!params.namedArgs.empty() || positional != 1))
                return DISP_E_BADPARAMCOUNT;
            e.putter(self, params.args.front());
            return S_OK;
        }
        if (!params.namedArgs.empty())
            return DISP_E_NONAMEDARGS;
        Variant value;
        // When no arguments are given, a getter takes precedence over a method of the same name,
        // for a get as well as a method call.
        if (e.getter && positional == 0 && (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD))) {
            value = e.getter(self);
        } else if (e.method && (flags & DISPATCH_METHOD || flags & DISPATCH_PROPERTYGET)) {
            // For total 1 with 1 optional, 0 or 1 arguments pass and 2 are rejected. For total 2
            // with 0 optional, only exactly 2 pass.
            if (positional > std::size_t(e.params) ||
                positional < std::size_t(e.params - e.optional))
                return DISP_E_BADPARAMCOUNT;
            QList<Variant> args;
            args.reserve(e.params);
            for (std::size_t k = 0; k < positional; ++k)
                args.append(params.positional(k));
            // Pads the list so that the method always receives e.params arguments.
            while (args.size() < e.params)
                args.append(Variant::missing());
            value = e.method(self, args);
        } else {
            // A getter called with arguments is a count error. A put-only member read as a get is
            // not found.
            return e.getter ? DISP_E_BADPARAMCOUNT : DISP_E_MEMBERNOTFOUND;
        }
        if (result)
            *result = std::move(value);
        return S_OK;
    } catch (const ComError &error) {
        // Keeps the HRESULT carried by a ComError. The other exception kinds below report E_FAIL.
        return fail(error.code(), error.message());
    } catch (const Exception &error) {
        return fail(E_FAIL, error.message());
    } catch (const std::exception &error) {
        return fail(E_FAIL, QString::fromLocal8Bit(error.what()));
    }
}

ComPtr<ITypeInfo> DispatchTableBase::typeInfo() const
{
    // Entries added after the first call never appear here. The library id is the interface IID.
    // An entry with a method is listed as a function with its counts, and every other entry is
    // listed as a property.
    std::call_once(m_data->typeInfoOnce, [this] {
        TypeLibraryBuilder builder(m_data->iid, m_data->typeName);
        builder.dispatchInterface(m_data->iid, m_data->typeName);
        for (const Entry &e : m_data->entries) {
            if (e.method)
                builder.method(e.id, e.name, ArgCount{.total = e.params, .optional = e.optional});
            else
                builder.property(e.id, e.name);
        }
        m_data->typeInfo = typeInfoOf(builder.build().get(), m_data->iid);
    });
    return m_data->typeInfo;
}
