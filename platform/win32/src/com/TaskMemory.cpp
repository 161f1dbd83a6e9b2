// Task memory: the allocator for blocks that one side of a COM call allocates and the other
// frees.
#include "combaseapi.h"

#include <cstdlib>

WINOLEAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb) {
    // A zero-size request still gets a distinct block, as on Windows.
    return std::malloc(cb == 0 ? 1 : cb);
}

// A zero size frees the block and answers null; a null block is a new allocation.
WINOLEAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    if (pv == nullptr) {
        return CoTaskMemAlloc(cb);
    }
    if (cb == 0) {
        std::free(pv);
        return nullptr;
    }
    return std::realloc(pv, cb);
}

WINOLEAPI_(void) CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}
