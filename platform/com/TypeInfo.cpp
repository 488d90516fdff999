/*
 * Implements the type library that TypeLibraryBuilder produces. The builder collects type
 * declarations, each either a dispatch interface with its member descriptions or a class with its
 * implemented interfaces, and build moves them into a TypeLibrary COM object that owns one
 * TypeInfoImpl per declaration. Each TypeInfoImpl forwards AddRef and Release to its library, so a
 * single reference count keeps the library and all of its type infos alive together. A class's
 * implemented interface is resolved by looking up its IID among the library's own types. Members
 * and implemented interfaces attach to whichever type was started last.
 */
#include "platform/com/TypeInfo.h"

#include <vector>

// Pairs a function description with its name for GetDocumentation and GetIDsOfNames.
struct Member {
    FUNCDESC desc;
    QString name;
};

// flags holds the IMPLTYPEFLAG bits passed to implements.
struct Implemented {
    IID iid;
    std::int32_t flags;
};

// members is filled for dispatch interfaces and implemented for classes, although the builder does
// not enforce this.
struct TypeDecl {
    GUID guid;
    QString name;
    TYPEKIND kind;
    std::vector<Member> members;
    std::vector<Implemented> implemented;
};

struct TypeLibraryBuilder::Data {
    GUID id;
    QString name;
    std::vector<TypeDecl> types;
};

namespace {

class TypeLibrary;

// One type of a library. Its reference count is the library's.
class TypeInfoImpl final : public ITypeInfo {
public:
    // index is the type's position in the library, which GetContainingTypeLib reports.
    TypeInfoImpl(TypeLibrary &library, TypeDecl decl, std::uint32_t index)
        : m_library(library), m_decl(std::move(decl)), m_index(index)
    {
    }

    HRESULT QueryInterface(const IID &iid, void **object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IUnknown::IID_ || iid == ITypeInfo::IID_) {
            *object = static_cast<ITypeInfo *>(this);
            // The AddRef lands on the library's count.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    HRESULT GetTypeAttr(TYPEATTR *attr) override
    {
        if (!attr)
            return E_POINTER;
        attr->guid = m_decl.guid;
        attr->typekind = m_decl.kind;
        // The counts are narrowed to 16 bits.
        attr->cFuncs = std::uint16_t(m_decl.members.size());
        attr->cImplTypes = std::uint16_t(m_decl.implemented.size());
        return S_OK;
    }
    HRESULT GetFuncDesc(std::uint32_t index, FUNCDESC *desc) override
    {
        if (!desc)
            return E_POINTER;
        if (index >= m_decl.members.size())
            return TYPE_E_ELEMENTNOTFOUND;
        *desc = m_decl.members[index].desc;
        return S_OK;
    }
    // doc is cleared but never filled. MEMBERID_NIL asks for the type's own name; any other id is
    // matched against the members in order.
    HRESULT GetDocumentation(MEMBERID id, QString *name, QString *doc) override
    {
        if (doc)
            doc->clear();
        if (id == MEMBERID_NIL) {
            if (name)
                *name = m_decl.name;
            return S_OK;
        }
        for (const Member &m : m_decl.members)
            if (m.desc.memid == id) {
                if (name)
                    *name = m.name;
                return S_OK;
            }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetImplTypeFlags(std::uint32_t index, std::int32_t *flags) override
    {
        if (!flags)
            return E_POINTER;
        if (index >= m_decl.implemented.size())
            return TYPE_E_ELEMENTNOTFOUND;
        *flags = m_decl.implemented[index].flags;
        return S_OK;
    }
    HRESULT GetRefTypeOfImplType(std::uint32_t index, HREFTYPE *ref) override
    {
        if (!ref)
            return E_POINTER;
        if (index >= m_decl.implemented.size())
            return TYPE_E_ELEMENTNOTFOUND;
        *ref = index;
        return S_OK;
    }
    HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo **info) override;
    HRESULT GetContainingTypeLib(ITypeLib **lib, std::uint32_t *index) override;
    // Unlike DispatchTableBase::idsOfNames, every name is looked up here. A name with no match
    // gets MEMBERID_NIL and makes the call return DISP_E_UNKNOWNNAME, while the names that do
    // match still receive their ids.
    HRESULT GetIDsOfNames(const QStringList &names, MEMBERID *ids) override
    {
        HRESULT hr = S_OK;
        for (qsizetype i = 0; i < names.size(); ++i) {
            ids[i] = MEMBERID_NIL;
            for (const Member &m : m_decl.members)
                if (m.name.compare(names.at(i), Qt::CaseInsensitive) == 0) {
                    ids[i] = m.desc.memid;
                    break;
                }
            if (ids[i] == MEMBERID_NIL)
                hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }

    [[nodiscard]] const GUID &guid() const { return m_decl.guid; }

private:
    // The library owns this object through m_types and outlives it.
    TypeLibrary &m_library;
    TypeDecl m_decl;
    std::uint32_t m_index;
};

class TypeLibrary final : public ComObject<ITypeLib> {
public:
    explicit TypeLibrary(TypeLibraryBuilder::Data data) : m_id(data.id), m_name(data.name)
    {
        // Each type's index is its position in declaration order.
        for (TypeDecl &t : data.types)
            m_types.push_back(
                std::make_unique<TypeInfoImpl>(*this, std::move(t), std::uint32_t(m_types.size())));
    }

    std::uint32_t GetTypeInfoCount() override { return std::uint32_t(m_types.size()); }
    HRESULT GetTypeInfo(std::uint32_t index, ITypeInfo **info) override
    {
        if (!info)
            return E_POINTER;
        *info = nullptr;
        if (index >= m_types.size())
            return TYPE_E_ELEMENTNOTFOUND;
        *info = m_types[index].get();
        (*info)->AddRef();
        return S_OK;
    }
    HRESULT GetTypeInfoOfGuid(const GUID &guid, ITypeInfo **info) override
    {
        if (!info)
            return E_POINTER;
        *info = nullptr;
        // When two types share a GUID, the first one declared is returned.
        for (const auto &t : m_types)
            if (t->guid() == guid) {
                *info = t.get();
                (*info)->AddRef();
                return S_OK;
            }
        return TYPE_E_ELEMENTNOTFOUND;
    }

private:
    GUID m_id;
    QString m_name;
    std::vector<std::unique_ptr<TypeInfoImpl>> m_types;
};

// Sharing the library's count means that any held type info keeps the whole library alive.
std::uint32_t TypeInfoImpl::AddRef()
{
    return m_library.AddRef();
}

std::uint32_t TypeInfoImpl::Release()
{
    return m_library.Release();
}

HRESULT TypeInfoImpl::GetRefTypeInfo(HREFTYPE ref, ITypeInfo **info)
{
    if (!info)
        return E_POINTER;
    *info = nullptr;
    if (ref >= m_decl.implemented.size())
        return TYPE_E_ELEMENTNOTFOUND;
    // An implemented IID that the library does not declare returns TYPE_E_ELEMENTNOTFOUND.
    return m_library.GetTypeInfoOfGuid(m_decl.implemented[ref].iid, info);
}

HRESULT TypeInfoImpl::GetContainingTypeLib(ITypeLib **lib, std::uint32_t *index)
{
    if (!lib)
        return E_POINTER;
    *lib = &m_library;
    // The caller receives a reference to the library.
    m_library.AddRef();
    if (index)
        *index = m_index;
    return S_OK;
}

} // namespace

TypeLibraryBuilder::TypeLibraryBuilder(const GUID &libraryId, const QString &name)
    : m_data(std::make_unique<Data>(Data{libraryId, name, {}}))
{
}

TypeLibraryBuilder::~TypeLibraryBuilder() = default;
TypeLibraryBuilder::TypeLibraryBuilder(TypeLibraryBuilder &&) noexcept = default;

TypeLibraryBuilder &TypeLibraryBuilder::dispatchInterface(const IID &iid, const QString &name)
{
    m_data->types.push_back({iid, name, TKIND_DISPATCH, {}, {}});
    return *this;
}

TypeLibraryBuilder &TypeLibraryBuilder::method(MEMBERID id, const QString &name, ArgCount count)
{
    Q_ASSERT(!m_data->types.empty());
    // Attaches to the last type started, which may be a class.
    m_data->types.back().members.push_back(
        {{id, INVOKE_FUNC, std::int16_t(count.total), std::int16_t(count.optional)}, name});
    return *this;
}

TypeLibraryBuilder &TypeLibraryBuilder::property(MEMBERID id, const QString &name)
{
    Q_ASSERT(!m_data->types.empty());
    m_data->types.back().members.push_back({{id, INVOKE_PROPERTYGET, 0, 0}, name});
    return *this;
}

TypeLibraryBuilder &TypeLibraryBuilder::coclass(const CLSID &clsid, const QString &name)
{
    m_data->types.push_back({clsid, name, TKIND_COCLASS, {}, {}});
    return *this;
}

TypeLibraryBuilder &TypeLibraryBuilder::implements(const IID &iid, std::int32_t implTypeFlags)
{
    Q_ASSERT(!m_data->types.empty());
    m_data->types.back().implemented.push_back({iid, implTypeFlags});
    return *this;
}

ComPtr<ITypeLib> TypeLibraryBuilder::build()
{
    // Moves everything out and resets the builder, so a second build yields a library with no
    // types.
    Data data = std::move(*m_data);
    *m_data = Data{};
    return makeCom<TypeLibrary>(std::move(data));
}

ComPtr<ITypeInfo> typeInfoOf(ITypeLib *library, const GUID &guid)
{
    ComPtr<ITypeInfo> info;
    // A null library fails as E_POINTER through the same OleCheck.
    OleCheck(library ? library->GetTypeInfoOfGuid(guid, info.put()) : E_POINTER,
             QStringLiteral("Type information of %1").arg(GuidToString(guid)));
    return info;
}
