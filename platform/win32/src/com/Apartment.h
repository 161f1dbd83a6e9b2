// Per-thread COM apartments: which kind a thread entered and how many times.
#pragma once

#include <cstdint>

#include "base/errors.h"

namespace win32 {

enum class ApartmentKind { None, SingleThreaded, MultiThreaded };

// Enters (or counts up) the calling thread's apartment: S_OK on the first entry, S_FALSE on a
// further one of the same kind, RPC_E_CHANGED_MODE for the other kind, E_INVALIDARG for unknown
// flag bits.
WIN32_INTERNAL HRESULT EnterApartment(DWORD coInit);

// Counts the calling thread's apartment down once; the last call leaves it and revokes the
// class objects registered in it (for the multithreaded apartment: when its last thread leaves).
// Nothing happens on a thread without an apartment.
WIN32_INTERNAL void LeaveApartment();

WIN32_INTERNAL ApartmentKind CurrentApartment();
WIN32_INTERNAL ULONG CurrentApartmentEntries();

// Identifies the calling thread's apartment: 0 for the multithreaded apartment, a number unique
// to the thread for a single-threaded one. Only meaningful while the thread has an apartment.
uint64_t CurrentApartmentKey();

inline constexpr uint64_t kMultiThreadedApartmentKey = 0;

}  // namespace win32
