// The registry service's calls other than those that make a change of several calls: decoded
// from a request, served as the connection's user (see ScopedRegistryCaller), answered.
#pragma once

#include <cstdint>
#include <set>

#include "registry/ServiceWire.h"

namespace win32::registry::serving {

// What a connection's calls share.
struct CallState {
    std::set<uint64_t> handles;  // the handles this connection opened
    // Handles the client closed during a change that has written: still open, so that the
    // change's calls can be applied again, and closed when the change ends.
    std::set<uint64_t> retired;
    bool replaying = false;  // a change's calls applied again: retired handles are named too
    bool closing = false;    // a malformed request ends the connection
};

wire::Writer Answer(DWORD error);
// The error an answer starts with.
[[nodiscard]] DWORD ErrorOf(const wire::Writer& answer);

// The operations that write to the registry.
bool ChangesRegistry(wire::Op op);

// Serves one call; a malformed request sets `closing` (its answer is then never sent).
wire::Writer ServeCall(CallState& s, wire::Op op, wire::Reader& r);

}  // namespace win32::registry::serving
