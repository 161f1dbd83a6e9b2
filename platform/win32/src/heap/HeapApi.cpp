// The process heap over the C library's allocator.
#include <malloc.h>

#include "errhandlingapi.h"
#include "heapapi.h"
#include "winerror.h"

namespace {

// Not a handle of the handle table: a value no table entry has, as Windows' own heap handles
// are not kernel handles either.
HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5A4C4850));

// Windows' heap takes blocks from about half a megabyte up straight from the system and gives
// them back when they are freed. The C library's allocator does so too, but raises that bound
// each time such a block is freed, after which blocks of megabytes come from the arenas of the
// threads that take them and stay with the process once freed. The bound is fixed here, when
// the layer is loaded, so that large blocks keep going back.
__attribute__((constructor)) void GiveLargeBlocksBack() {
    ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
}

}  // namespace

WINBASEAPI HANDLE WINAPI GetProcessHeap(void) {
    return kProcessHeap;
}

WINBASEAPI SIZE_T WINAPI HeapCompact(HANDLE hHeap, DWORD dwFlags) {
    if (hHeap != kProcessHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (dwFlags != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    // Every arena's free pages go back, not only the top of the main heap: large texts are
    // handled on the threads of modules and the bus, whose arenas are never trimmed otherwise.
    ::malloc_trim(0);
    SetLastError(ERROR_SUCCESS);
    return 0;
}
