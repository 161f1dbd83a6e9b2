// What runs on the calling thread right now: the subscriptions and reply callbacks whose
// callbacks this thread is inside, so that an unsubscribe or release made from inside a callback
// does not wait for itself.
#pragma once

#include <algorithm>
#include <vector>

#include "Tidewire.h"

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

}  // namespace tidewire
