#pragma once

#include "platform/com/Dispatch.h"

#include <functional>

// A class object whose objects `create` makes. Aggregation is refused; a `create` that throws or
// gives nothing answers CLASS_E_CLASSNOTAVAILABLE, so no exception crosses the COM boundary.
class QUORVEL_COM_EXPORT ClassFactory final : public ComObject<IClassFactory> {
public:
    using Create = std::function<ComPtr<IUnknown>()>;
    explicit ClassFactory(Create create);

    HRESULT CreateInstance(IUnknown *outer, const IID &iid, void **object) override;
    HRESULT LockServer(bool lock) override;

private:
    Create m_create;
};
