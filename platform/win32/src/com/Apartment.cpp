#include "com/Apartment.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "combaseapi.h"
#include "com/ClassObjectTable.h"

namespace win32 {
namespace {

struct ThreadApartment {
    ApartmentKind kind = ApartmentKind::None;
    ULONG entries = 0;
    uint64_t staKey = 0;
};

thread_local ThreadApartment t_apartment;

std::atomic<uint64_t> g_nextStaKey{1};

// Threads currently in the multithreaded apartment; the apartment ends when the count is 0.
std::mutex g_mtaMutex;
ULONG g_mtaThreads = 0;

constexpr DWORD kKnownCoInitFlags =
    COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

}  // namespace

HRESULT EnterApartment(DWORD coInit) {
    if ((coInit & ~kKnownCoInitFlags) != 0) {
        return E_INVALIDARG;
    }
    const ApartmentKind wanted = (coInit & COINIT_APARTMENTTHREADED) != 0
                                     ? ApartmentKind::SingleThreaded
                                     : ApartmentKind::MultiThreaded;
    ThreadApartment& self = t_apartment;
    if (self.kind != ApartmentKind::None) {
        if (self.kind != wanted) {
            return RPC_E_CHANGED_MODE;
        }
        ++self.entries;
        return S_FALSE;
    }
    if (wanted == ApartmentKind::MultiThreaded) {
        std::lock_guard<std::mutex> lock(g_mtaMutex);
        ++g_mtaThreads;
    } else {
        self.staKey = g_nextStaKey.fetch_add(1);
    }
    self.kind = wanted;
    self.entries = 1;
    return S_OK;
}

void LeaveApartment() {
    ThreadApartment& self = t_apartment;
    if (self.kind == ApartmentKind::None || --self.entries > 0) {
        return;
    }
    const ApartmentKind left = self.kind;
    self.kind = ApartmentKind::None;
    std::vector<IUnknown*> revoked;
    if (left == ApartmentKind::SingleThreaded) {
        revoked = TakeApartmentClassObjects(self.staKey);
    } else {
        // Taken while the count is held, so a thread entering meanwhile registers into the next
        // multithreaded apartment and keeps its registrations.
        std::lock_guard<std::mutex> lock(g_mtaMutex);
        if (--g_mtaThreads == 0) {
            revoked = TakeApartmentClassObjects(kMultiThreadedApartmentKey);
        }
    }
    // Released without a lock held: a class object's Release may call back into COM.
    for (IUnknown* object : revoked) {
        object->Release();
    }
}

ApartmentKind CurrentApartment() {
    return t_apartment.kind;
}

ULONG CurrentApartmentEntries() {
    return t_apartment.entries;
}

uint64_t CurrentApartmentKey() {
    return t_apartment.kind == ApartmentKind::SingleThreaded ? t_apartment.staKey
                                                             : kMultiThreadedApartmentKey;
}

}  // namespace win32
