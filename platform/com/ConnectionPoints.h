#pragma once

#include "platform/com/Dispatch.h"

#include <vector>

// An outgoing dispatch interface of an object: sinks advise and unadvise, the object fires.
// Sinks are kept in the order they connected and called in that order.
class QUORVEL_COM_EXPORT ConnectionPoint final : public ComObject<IConnectionPoint> {
public:
    // `container` is the object that offers this point; it is not owned (see detach()).
    ConnectionPoint(IConnectionPointContainer *container, const IID &iid);

    HRESULT GetConnectionInterface(IID *iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer **container) override;
    HRESULT Advise(IUnknown *sink, std::uint32_t *cookie) override;
    HRESULT Unadvise(std::uint32_t cookie) override;

    // Calls `id` on every connected sink with the arguments in declaration order, on the calling
    // thread. A sink that fails or throws does not stop the others. Sinks may connect or
    // disconnect from inside the call; those changes apply to the next event.
    void fire(DISPID id, const QList<Variant> &args);
    [[nodiscard]] bool hasSinks() const { return !m_sinks.empty(); }
    [[nodiscard]] const IID &iid() const { return m_iid; }
    // Called by the container when it goes: the point may outlive it in a sink's hands.
    void detach() { m_container = nullptr; }

private:
    struct Sink {
        std::uint32_t cookie;
        ComPtr<IDispatch> dispatch;
    };
    IConnectionPointContainer *m_container;
    IID m_iid;
    std::vector<Sink> m_sinks;
    std::uint32_t m_nextCookie = 1;
};

// The connection points of one object, for an object that implements
// IConnectionPointContainer by forwarding to these two functions.
class QUORVEL_COM_EXPORT ConnectionPoints {
public:
    ~ConnectionPoints();
    // Adds a point for `iid`; the returned pointer stays valid while this set lives.
    ConnectionPoint &add(IConnectionPointContainer *container, const IID &iid);
    [[nodiscard]] ConnectionPoint *find(const IID &iid) const;

    HRESULT enumConnectionPoints(IEnumConnectionPoints **points) const;
    HRESULT findConnectionPoint(const IID &iid, IConnectionPoint **point) const;

private:
    std::vector<ComPtr<ConnectionPoint>> m_points;
};
