/*
 * A creation function becomes a COM class object: CreateInstance checks its arguments, makes a new
 * object and returns the requested interface of it.
 */
#include "platform/com/ClassFactory.h"

ClassFactory::ClassFactory(Create create) : m_create(std::move(create)) {}

HRESULT ClassFactory::CreateInstance(IUnknown *outer, const IID &iid, void **object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    ComPtr<IUnknown> created;
    try {
        created = m_create();
    } catch (...) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return created ? created->QueryInterface(iid, object) : CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ClassFactory::LockServer(bool)
{
    return S_OK;
}
