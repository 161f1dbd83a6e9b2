// Class objects registered with CoRegisterClassObject, visible to activation in the process.
#pragma once

#include <cstdint>
#include <vector>

#include "base/errors.h"
#include "combaseapi.h"
#include "unknwn.h"

namespace win32 {

// The contexts in which a class object can serve an activation.
inline constexpr DWORD kServerContexts =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Adds a registration in the calling thread's apartment and takes a reference on the object.
WIN32_INTERNAL HRESULT RegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD clsContext,
                                           DWORD flags, DWORD* cookie);

// Removes a registration made in the calling thread's apartment (CO_E_OBJNOTREG for an unknown
// cookie, RPC_E_WRONG_THREAD for another apartment's) and releases its reference.
WIN32_INTERNAL HRESULT RevokeClassObject(DWORD cookie);

// The class object registered for the class in one of the requested contexts, with a reference
// for the caller, or null.
IUnknown* FindRegisteredClassObject(REFCLSID clsid, DWORD clsContext);

// Removes every registration of an apartment that ends; the caller releases the objects.
std::vector<IUnknown*> TakeApartmentClassObjects(uint64_t apartmentKey);

}  // namespace win32
