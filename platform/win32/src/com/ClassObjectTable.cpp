/*
 * Keeps one process-wide list of class-object registrations under g_mutex, each tagged with the
 * apartment key of the thread that registered it. Registering takes a reference and hands back a
 * nonzero cookie. Revoking by cookie works only from the same apartment and releases outside the
 * lock. Activation looks classes up through FindRegisteredClassObject, and an ending apartment
 * removes all its entries at once through TakeApartmentClassObjects.
 */
#include "com/ClassObjectTable.h"

#include <mutex>

#include "combaseapi.h"
#include "com/Apartment.h"

namespace win32 {
namespace {

// One registration: apartmentKey is 0 for the multithreaded apartment or the thread's own number
// for a single-threaded one, and object carries one reference owned by the table.
struct Registration {
    DWORD cookie;
    CLSID clsid;
    IUnknown* object;
    DWORD clsContext;
    uint64_t apartmentKey;
};

std::mutex g_mutex;
std::vector<Registration> g_registrations;
DWORD g_lastCookie = 0;

constexpr DWORD kSupportedFlags = REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE;

}  // namespace

HRESULT RegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD clsContext, DWORD flags,
                            DWORD* cookie) {
    if (object == nullptr || cookie == nullptr || (clsContext & kServerContexts) == 0) {
        return E_INVALIDARG;
    }
    *cookie = 0;
    // Argument errors are reported before flag errors, and both before the apartment check.
    if ((flags & ~kSupportedFlags) != 0) {
        return E_NOTIMPL;
    }
    if (CurrentApartment() == ApartmentKind::None) {
        return CO_E_NOTINITIALIZED;
    }
    Registration registration{0, clsid, object, clsContext, CurrentApartmentKey()};
    // The reference is taken before the registration is visible, so a revoke from another
    // thread of the apartment cannot release it first.
    object->AddRef();
    // If push_back throws, the reference taken above is dropped again before the exception leaves.
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Cookies are never 0, so 0 stays "no registration" for callers.
        do {
            registration.cookie = ++g_lastCookie;
        } while (registration.cookie == 0);
        g_registrations.push_back(registration);
    } catch (...) {
        object->Release();
        throw;
    }
    *cookie = registration.cookie;
    return S_OK;
}

HRESULT RevokeClassObject(DWORD cookie) {
    if (CurrentApartment() == ApartmentKind::None) {
        return CO_E_NOTINITIALIZED;
    }
    IUnknown* object = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_registrations.begin();
        // A linear search that stops at the first entry with this cookie.
        while (it != g_registrations.end() && it->cookie != cookie) {
            ++it;
        }
        if (it == g_registrations.end()) {
            return CO_E_OBJNOTREG;
        }
        // A registration found in another apartment stays in the table untouched.
        if (it->apartmentKey != CurrentApartmentKey()) {
            return RPC_E_WRONG_THREAD;
        }
        object = it->object;
        g_registrations.erase(it);
    }
    // Released after the lock is gone, so a Release that calls back into this table cannot block
    // on g_mutex.
    object->Release();
    return S_OK;
}

IUnknown* FindRegisteredClassObject(REFCLSID clsid, DWORD clsContext) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Registration& registration : g_registrations) {
        // A match needs a server-context bit shared by the registration and the request, so a
        // LOCAL_SERVER registration serves an INPROC_SERVER|LOCAL_SERVER request. The earliest
        // matching registration wins.
        if ((registration.clsContext & clsContext & kServerContexts) != 0 &&
            IsEqualCLSID(registration.clsid, clsid)) {
            // Taken under the lock so a concurrent revoke cannot free the object first.
            registration.object->AddRef();
            return registration.object;
        }
    }
    return nullptr;
}

std::vector<IUnknown*> TakeApartmentClassObjects(uint64_t apartmentKey) {
    std::vector<IUnknown*> taken;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Reserved for every entry, so push_back inside the predicate never has to allocate while
    // erase_if is removing entries.
    taken.reserve(g_registrations.size());
    std::erase_if(g_registrations, [&](const Registration& registration) {
        if (registration.apartmentKey != apartmentKey) {
            return false;
        }
        taken.push_back(registration.object);
        return true;
    });
    return taken;
}

}  // namespace win32
