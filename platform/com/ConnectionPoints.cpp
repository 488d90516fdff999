/*
 * A ConnectionPoint keeps the sinks that advised, each under its own cookie, and fires events to
 * them through Invoke. ConnectionPoints holds the points of one container object, finds them by
 * interface and lists them through an enumerator. Each point's container pointer is not owned and
 * is cleared when the set is destroyed.
 */
#include "platform/com/ConnectionPoints.h"

#include "platform/Exception.h"

namespace {

// Walks the copy of the points taken when it was made, holding a reference to each, so points
// added later are not listed.
class PointEnumerator final : public ComObject<IEnumConnectionPoints> {
public:
    explicit PointEnumerator(std::vector<ComPtr<IConnectionPoint>> points)
        : m_points(std::move(points))
    {
    }

    HRESULT Next(std::uint32_t count, IConnectionPoint **points, std::uint32_t *fetched) override
    {
        if (!points)
            return E_POINTER;
        std::uint32_t n = 0;
        // Each handed-out point gets its own reference through the ComPtr copy. With 3 points,
        // Next(2) gives 2 and S_OK; a second Next(2) gives 1 and S_FALSE.
        while (n < count && m_position < m_points.size())
            points[n++] = ComPtr<IConnectionPoint>(m_points[m_position++]).detach();
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(std::uint32_t count) override
    {
        m_position = std::min(m_points.size(), m_position + count);
        return m_position < m_points.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        m_position = 0;
        return S_OK;
    }

private:
    std::vector<ComPtr<IConnectionPoint>> m_points;
    std::size_t m_position = 0;
};

} // namespace

ConnectionPoint::ConnectionPoint(IConnectionPointContainer *container, const IID &iid)
    : m_container(container), m_iid(iid)
{
}

HRESULT ConnectionPoint::GetConnectionInterface(IID *iid)
{
    if (!iid)
        return E_POINTER;
    *iid = m_iid;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer **container)
{
    if (!container)
        return E_POINTER;
    *container = m_container;
    if (!m_container)
        return E_UNEXPECTED;
    m_container->AddRef();
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown *sink, std::uint32_t *cookie)
{
    if (!sink || !cookie)
        return E_POINTER;
    *cookie = 0;
    ComPtr<IDispatch> dispatch;
    // The sink may answer for the connection interface itself or only for IDispatch; either
    // pointer is kept as the one fire() calls.
    if (FAILED(sink->QueryInterface(m_iid, dispatch.putVoid())) &&
        FAILED(sink->QueryInterface(IDispatch::IID_, dispatch.putVoid())))
        return CONNECT_E_CANNOTCONNECT;
    *cookie = m_nextCookie++;
    // Cookies count up from 1 for each point, so 0, which a failed Advise leaves, never names a
    // connection.
    m_sinks.push_back({*cookie, std::move(dispatch)});
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(std::uint32_t cookie)
{
    for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it)
        if (it->cookie == cookie) {
            m_sinks.erase(it);
            return S_OK;
        }
    return CONNECT_E_NOCONNECTION;
}

void ConnectionPoint::fire(DISPID id, const QList<Variant> &args)
{
    const std::vector<Sink> sinks = m_sinks; // sinks may unadvise while being called
    for (const Sink &sink : sinks) {
        // Each sink gets a fresh block, since Invoke takes it by non-const reference and one
        // sink's changes must not reach the next.
        DISPPARAMS params = DISPPARAMS::fromPositional(args);
        try {
            sink.dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params,
                                  nullptr, nullptr, nullptr);
        } catch (...) {
            LoggedWhenRaised();
            // A sink's failure is its own; the other sinks still hear of the event.
        }
    }
}

ConnectionPoints::~ConnectionPoints()
{
    // Points may live on in sinks' hands; with the pointer cleared, GetConnectionPointContainer
    // answers E_UNEXPECTED instead of handing out the container.
    for (const auto &p : m_points)
        p->detach();
}

ConnectionPoint &ConnectionPoints::add(IConnectionPointContainer *container, const IID &iid)
{
    m_points.push_back(makeCom<ConnectionPoint>(container, iid));
    return *m_points.back();
}

ConnectionPoint *ConnectionPoints::find(const IID &iid) const
{
    for (const auto &p : m_points)
        if (p->iid() == iid)
            return p.get();
    return nullptr;
}

HRESULT ConnectionPoints::enumConnectionPoints(IEnumConnectionPoints **points) const
{
    if (!points)
        return E_POINTER;
    std::vector<ComPtr<IConnectionPoint>> list(m_points.begin(), m_points.end());
    *points = makeCom<PointEnumerator>(std::move(list)).detach();
    return S_OK;
}

HRESULT ConnectionPoints::findConnectionPoint(const IID &iid, IConnectionPoint **point) const
{
    if (!point)
        return E_POINTER;
    *point = nullptr;
    ConnectionPoint *p = find(iid);
    if (!p)
        return CONNECT_E_NOCONNECTION;
    // The caller's reference is added here, as COM requires of an interface handed out.
    p->AddRef();
    *point = p;
    return S_OK;
}
