/*
 * Connects to the outgoing dispatch interface of a COM object that is only known at run time. The
 * constructor asks the object for its connection-point container. It first looks for a default
 * source interface in the class information, then falls back to the points the container lists
 * that the object's type library describes as dispatch interfaces. Whichever way succeeds sets
 * FGuid and FCP and fills the parallel name and ID lists. SetSinked advises or unadvises the found
 * point with this object as the sink. Invoke maps each incoming dispatch ID back to its name and
 * hands it to the one handler.
 */
#include "incoming/ComEvent.h"

#include "platform/Exception.h"

namespace {

// Members that a dual interface's type information lists besides the events themselves.
bool isPlumbing(const QString &name)
{
    // Names match in any letter case.
    static const QStringList names{QStringLiteral("AddRef"),          QStringLiteral("Release"),
                                   QStringLiteral("QueryInterface"),  QStringLiteral("Invoke"),
                                   QStringLiteral("GetIDsOfNames"),   QStringLiteral("GetTypeInfo"),
                                   QStringLiteral("GetTypeInfoCount")};
    return names.contains(name, Qt::CaseInsensitive);
}

// Only this many points are fetched, in one Next call; any further points are never considered.
constexpr std::uint32_t MaxConnectionPoints = 10;

} // namespace

TComEvents::TComEvents(const Variant &obj) : FGuid(IUnknown::IID_), FObj(obj)
{
    if (FObj.type() != Variant::Type::Dispatch)
        throw ComError(DISP_E_UNKNOWNINTERFACE,
                       QStringLiteral("The event source is not a dispatch interface"));
    const ComPtr<IDispatch> source = FObj.toDispatch();
    ComPtr<IConnectionPointContainer> container;
    OleCheck(source->QueryInterface(IConnectionPointContainer::IID_, container.putVoid()),
             QStringLiteral("Asking the event source for its connection points"));
    // The fallback's result is not checked. When it also fails, FCP stays null, so SetSinked does
    // nothing and no events ever arrive.
    if (!ConnectByClassInfo(container.get()))
        ConnectByTypeLibrary(container.get());
}

TComEvents::~TComEvents()
{
    if (FCP) {
        try {
            if (FSinked)
                FCP->Unadvise(FCookie);
        } catch (...) {
            // A throwing Unadvise is logged, and the connection point is released anyway.
            LoggedWhenRaised();
        }
        FCP.reset();
    }
    FEvents.clear();
    FEventIDs.clear();
    FObj = Variant();
}

// Only the first implemented type flagged both source and default counts; any failed lookup after
// that returns false rather than trying later types. The names are read before
// FindConnectionPoint, so a false result can still leave FGuid and the lists filled.
bool TComEvents::ConnectByClassInfo(IConnectionPointContainer *container)
{
    const ComPtr<IProvideClassInfo> provider = FObj.toDispatch().query<IProvideClassInfo>();
    ComPtr<ITypeInfo> classInfo;
    if (!provider || FAILED(provider->GetClassInfo(classInfo.put())) || !classInfo)
        return false;
    TYPEATTR attr;
    if (FAILED(classInfo->GetTypeAttr(&attr)))
        return false;
    for (std::uint32_t i = 0; i < attr.cImplTypes; ++i) {
        std::int32_t flags = 0;
        if (FAILED(classInfo->GetImplTypeFlags(i, &flags)))
            continue;
        if ((flags & IMPLTYPEFLAG_FSOURCE) == 0 || (flags & IMPLTYPEFLAG_FDEFAULT) == 0)
            continue;
        HREFTYPE ref = 0;
        ComPtr<ITypeInfo> events;
        if (FAILED(classInfo->GetRefTypeOfImplType(i, &ref)) ||
            FAILED(classInfo->GetRefTypeInfo(ref, events.put())) || !events)
            return false;
        TYPEATTR eventsAttr;
        if (FAILED(events->GetTypeAttr(&eventsAttr)))
            return false;
        FGuid = eventsAttr.guid;
        ReadEventNames(events.get());
        return SUCCEEDED(container->FindConnectionPoint(FGuid, FCP.put())) && FCP;
    }
    return false;
}

bool TComEvents::ConnectByTypeLibrary(IConnectionPointContainer *container)
{
    ComPtr<IEnumConnectionPoints> enumerator;
    if (FAILED(container->EnumConnectionPoints(enumerator.put())) || !enumerator)
        return false;
    IConnectionPoint *fetched[MaxConnectionPoints] = {};
    std::uint32_t count = 0;
    // The result of Next is ignored. The count is clamped in case the enumerator reports more than
    // the array holds.
    enumerator->Next(MaxConnectionPoints, fetched, &count);
    count = std::min(count, MaxConnectionPoints);
    // Every fetched point carries a reference; the kept one moves to FCP, the rest go here.
    std::vector<ComPtr<IConnectionPoint>> points;
    for (std::uint32_t i = 0; i < count; ++i)
        points.push_back(ComPtr<IConnectionPoint>::adopt(fetched[i]));
    if (points.empty())
        return false;

    ComPtr<ITypeInfo> ownInfo;
    ComPtr<ITypeLib> library;
    std::uint32_t index = 0;
    // The points can only be matched through the library containing the object's own first type
    // information; without that library none are tried.
    if (FAILED(FObj.toDispatch()->GetTypeInfo(0, LOCALE_SYSTEM_DEFAULT, ownInfo.put())) ||
        !ownInfo || FAILED(ownInfo->GetContainingTypeLib(library.put(), &index)) || !library)
        return false;

    for (ComPtr<IConnectionPoint> &point : points) {
        IID iid;
        ComPtr<ITypeInfo> info;
        if (!point || FAILED(point->GetConnectionInterface(&iid)) ||
            FAILED(library->GetTypeInfoOfGuid(iid, info.put())) || !info)
            continue;
        TYPEATTR attr;
        if (FAILED(info->GetTypeAttr(&attr)) || attr.typekind != TKIND_DISPATCH)
            continue;
        // The first point that resolves to a dispatch interface wins. Moving it out leaves its
        // vector slot null, while the others are still released.
        FCP = std::move(point);
        FGuid = iid;
        ReadEventNames(info.get());
        return true;
    }
    return false;
}

void TComEvents::ReadEventNames(ITypeInfo *info)
{
    // A class whose default source had no connection point may have filled the lists already.
    FEvents.clear();
    FEventIDs.clear();
    TYPEATTR attr;
    if (FAILED(info->GetTypeAttr(&attr)))
        return;
    // FEvents and FEventIDs are appended together, so an index in one names the same event in the
    // other. Functions whose description or name cannot be read are skipped.
    for (std::uint32_t i = 0; i < attr.cFuncs; ++i) {
        FUNCDESC desc;
        QString name;
        if (FAILED(info->GetFuncDesc(i, &desc)) ||
            FAILED(info->GetDocumentation(desc.memid, &name, nullptr)))
            continue;
        if (isPlumbing(name))
            continue;
        FEvents.append(name);
        FEventIDs.append(desc.memid);
    }
}

void TComEvents::SetSinked(bool value)
{
    if (!FCP || value == FSinked)
        return;
    if (FSinked) {
        // A failed Unadvise keeps FSinked true, so a later call can try again.
        FSinked = FAILED(FCP->Unadvise(FCookie));
    } else {
        std::uint32_t cookie = 0;
        // The cookie is stored only after a successful Advise; Unadvise needs it.
        if (SUCCEEDED(FCP->Advise(static_cast<IDispatch *>(this), &cookie))) {
            FCookie = cookie;
            FSinked = true;
        }
    }
}

HRESULT TComEvents::QueryInterface(const IID &iid, void **object)
{
    if (!object)
        return E_POINTER;
    // The event interface's GUID is answered along with IDispatch and IUnknown, all with the same
    // pointer, so the source's query for its outgoing interface succeeds.
    if (iid == FGuid || iid == IDispatch::IID_ || iid == IUnknown::IID_) {
        *object = static_cast<IDispatch *>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT TComEvents::GetTypeInfoCount(std::uint32_t *count)
{
    if (count)
        *count = 0;
    return S_OK;
}

HRESULT TComEvents::GetTypeInfo(std::uint32_t, LCID, ITypeInfo **info)
{
    if (info)
        *info = nullptr;
    return DISP_E_BADINDEX;
}

HRESULT TComEvents::GetIDsOfNames(const IID &, const QStringList &, LCID, DISPID *)
{
    return DISP_E_UNKNOWNNAME;
}

HRESULT TComEvents::Invoke(DISPID id, const IID &, LCID, std::uint16_t, DISPPARAMS &params,
                           Variant *, EXCEPINFO *, std::uint32_t *)
{
    // With no handler or an unknown ID, the call still succeeds.
    if (!FEvent)
        return S_OK;
    const qsizetype position = FEventIDs.indexOf(id);
    if (position < 0)
        return S_OK;
    TVariantArray Params;
    // The positional arguments are copied by index into Params.
    const std::size_t count = params.positionalCount();
    Params.reserve(qsizetype(count));
    for (std::size_t k = 0; k < count; ++k)
        Params.append(params.positional(k));
    try {
        // Params is passed by reference, but it is a copy, so a handler's changes never reach the
        // source.
        FEvent(FObj, FEvents.at(position), id, Params);
    } catch (...) {
        LoggedWhenRaised();
        // The source is told nothing: a handler's failure is its own (and already logged).
    }
    Params.clear();
    return S_OK;
}
