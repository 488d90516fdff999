#pragma once

#include "platform/com/Dispatch.h"

#include <QList>
#include <QStringList>

#include <functional>

// The arguments of one event, in the order of their declaration. Handlers may change them;
// the changes do not reach the event source.
using TVariantArray = QList<Variant>;

// The handler of every event of a TComEvents: the source object, the event's name, its dispatch
// id and its arguments.
using TComEvent =
    std::function<void(const Variant &Sender, const QString &Event, int ID, TVariantArray &Params)>;

// A sink for the events of any object that offers connection points, without a compiled-in
// description of the event interface: it finds the object's outgoing dispatch interface at run
// time (from its class information, else from its type library), reads the names and ids of the
// interface's methods and passes each event on by name to one handler.
//
// Its reference count is not used (AddRef and Release answer 1): the owner that creates it owns
// it and destroys it, which disconnects it. Everything happens on the creating thread.
class TComEvents final : public IDispatch {
public:
    // `obj` must hold a dispatch interface (else ComError DISP_E_UNKNOWNINTERFACE) that is a
    // connection-point container (else the object's own error). Finds the event interface; an
    // object whose event interface cannot be found gives a sink that never connects. Not yet
    // connected.
    explicit TComEvents(const Variant &obj);
    // Disconnects if connected and releases the connection point, ignoring failures.
    ~TComEvents() override;
    TComEvents(const TComEvents &) = delete;
    TComEvents &operator=(const TComEvents &) = delete;

    [[nodiscard]] QString Names(int index) const { return GetNames(index); }
    [[nodiscard]] int IDs(int index) const { return GetIDs(index); }
    [[nodiscard]] int Count() const { return GetCount(); }
    [[nodiscard]] QString GetNames(int index) const { return FEvents.at(index); }
    [[nodiscard]] int GetIDs(int index) const { return FEventIDs.at(index); }
    [[nodiscard]] int GetCount() const { return int(FEvents.size()); }
    [[nodiscard]] const Variant &obj() const { return FObj; }
    [[nodiscard]] const TComEvent &OnEvent() const { return FEvent; }
    void SetOnEvent(TComEvent handler) { FEvent = std::move(handler); }
    [[nodiscard]] bool Sinked() const { return FSinked; }
    // Connects (true) or disconnects (false) the sink. Nothing happens without a connection
    // point or when the value is the current one. A failed connect leaves it false; a failed
    // disconnect leaves it true.
    void SetSinked(bool value);
    // The identifier of the connected event interface; IUnknown's until one is found.
    [[nodiscard]] const GUID &EventInterface() const { return FGuid; }

    // IUnknown, IDispatch as the event source sees them.
    HRESULT QueryInterface(const IID &iid, void **object) override;
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    HRESULT GetTypeInfoCount(std::uint32_t *count) override;
    HRESULT GetTypeInfo(std::uint32_t index, LCID lcid, ITypeInfo **info) override;
    HRESULT GetIDsOfNames(const IID &riid, const QStringList &names, LCID lcid,
                          DISPID *ids) override;
    // Passes the event to the handler; always succeeds.
    HRESULT Invoke(DISPID id, const IID &riid, LCID lcid, std::uint16_t flags, DISPPARAMS &params,
                   Variant *result, EXCEPINFO *exception, std::uint32_t *argError) override;

private:
    bool ConnectByClassInfo(IConnectionPointContainer *container);
    bool ConnectByTypeLibrary(IConnectionPointContainer *container);
    void ReadEventNames(ITypeInfo *info);

    GUID FGuid;
    bool FSinked = false;
    ComPtr<IConnectionPoint> FCP;
    std::uint32_t FCookie = 0;
    TComEvent FEvent;
    QStringList FEvents;
    QList<int> FEventIDs;
    Variant FObj;
};
