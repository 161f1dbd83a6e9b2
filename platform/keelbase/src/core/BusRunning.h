// What runs on the calling thread right now: the subscriptions and reply callbacks whose
// callbacks this thread is inside, so that an unsubscribe or release made from inside a callback
// does not wait for itself; and the other user whose message the callback handles, if any.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "Tidewire.h"
#include "zeltrace.h"

namespace tidewire {

inline thread_local std::vector<const void*> tlsRunning;

inline int RunningHere(const void* key) {
    return int(std::count(tlsRunning.begin(), tlsRunning.end(), key));
}

inline const void* Key(TidewireReplyCallback callback) {
    return reinterpret_cast<const void*>(callback);
}

struct RunningScope {
    explicit RunningScope(const void* key) { tlsRunning.push_back(key); }
    ~RunningScope() { tlsRunning.pop_back(); }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;
};

// The uid of the other user (one the handle does not trust) whose message this thread's callback
// handles: what the callback sends meanwhile is sent on that user's behalf, and gets that user's
// share of the send queue, whoever it is addressed to; what it traces meanwhile is charged to
// that user's share of the machine's trace (zeltrace.h).
inline thread_local std::optional<uint32_t> tlsServing;

struct ServingScope {
    explicit ServingScope(uint32_t uid)
        : outer(tlsServing), outerTrace(ZelSetTraceServingUser(uid)) {
        tlsServing = uid;
    }
    ~ServingScope() {
        tlsServing = outer;
        ZelSetTraceServingUser(outerTrace);
    }
    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;
    std::optional<uint32_t> outer;
    DWORD outerTrace;
};

}  // namespace tidewire
