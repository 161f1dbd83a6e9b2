// Helpers for the forked peer processes of the module manager's integration tests.
#pragma once

#include "BusTestSupport.h"

namespace brantocktest {

// In a peer: waits for "go", then opens a handle with the bus library bound in the peer. 0
// when the handle is open; else the peer's exit code (2: no "go", 3: no handle).
inline int JoinOnGo(keelbasetest::Pipe& go, const keelbasetest::Library& lib, TidewireHandle& bus) {
    if (go.Read() != "go") {
        return 2;
    }
    bus = nullptr;
    return lib.table() != nullptr && lib->open(&bus) == 0 ? 0 : 3;
}

}  // namespace brantocktest
