// Loads the bus library on a thread of its own while the runner reads policy. Its trust check
// (the whole file hashed) and the loading of its dependencies are the longest steps of a run,
// and the policy reads before the request need neither. The load is the bus client's own: the
// same folders in the same order, the same file name and the same trust-checked load, so the
// client later finds the library loaded under that name and only takes a reference.
// Nothing is logged here: a library that is missing or refused is left to the client's load,
// which fails and reports as it would without this.
#pragma once

#include <thread>

#include <windows.h>

namespace Quillon::ZEL {

class BusLibraryPreload {
public:
    BusLibraryPreload();
    // Waits for the load and releases the library.
    ~BusLibraryPreload();

    BusLibraryPreload(const BusLibraryPreload&) = delete;
    BusLibraryPreload& operator=(const BusLibraryPreload&) = delete;

    // Returns once the load has ended, loaded or not. Called by the thread that owns this object
    // before the bus library is needed, so the library is never checked twice at the same time.
    void Wait();

private:
    HMODULE module_ = nullptr;
    std::thread thread_;
};

}  // namespace Quillon::ZEL
