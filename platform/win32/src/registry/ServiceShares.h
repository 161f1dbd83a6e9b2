// What the registry service's users hold of it, so that no user's connections keep another user
// out: open connections and the memory of requests being received, each bounded per user and in
// all, and the turn to write. The bound on connections in all bounds the service's threads (one
// a connection) whatever number of users connect; the owner's processes need none (they open
// the registry directly), so the bound keeps no owner's write out.
//
// A user's writes take turns: one connection of a user at a time writes (a call of its own, or
// a call of a change applying that change again), so a user's many connections stand once in
// the queue for the registry's writes, not many times. A user whose turn held the registry's writes
// for a time waits as long before its next turn: a user's changes back to back hold the writes at
// most half of the time, and every other writer, the owner's own processes too, gets in between.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "registry/ServiceSettings.h"

namespace win32::registry {

class WIN32_INTERNAL ServiceShares {
public:
    using Clock = std::chrono::steady_clock;

    explicit ServiceShares(const ServiceSettings& settings);
    ServiceShares(const ServiceShares&) = delete;
    ServiceShares& operator=(const ServiceShares&) = delete;

    // Why a connection was not admitted.
    enum class Refusal { None, User, All };

    // False when the user has as many connections open as it may, or all users together as
    // many as the service serves; `why` (when given) says which.
    bool AdmitConnection(uid_t uid, Refusal* why = nullptr);
    void EndConnection(uid_t uid);

    // Memory for requests being received, taken before a request's buffer grows; false when the
    // user's share or the service's whole bound would be passed.
    bool TakeFrameMemory(uid_t uid, uint64_t bytes);
    void GiveFrameMemory(uid_t uid, uint64_t bytes);

    // The user's turn to write, waited for until `deadline` at most; false when it did not come.
    bool TakeWriteTurn(uid_t uid, Clock::time_point deadline);
    // Ends the turn taken at `now`: `held` is how long it held the registry's writes.
    void GiveWriteTurn(uid_t uid, Clock::duration held, Clock::time_point now = Clock::now());

    // Takes the turn at `now` when it is free; otherwise answers false and sets `retryAt` to when
    // it may be free (Clock::time_point::max() until another connection gives it back).
    bool TryWriteTurn(uid_t uid, Clock::time_point now, Clock::time_point& retryAt);

private:
    struct User {
        uint64_t connections = 0;
        uint64_t frameBytes = 0;
        bool writing = false;
        Clock::time_point notBefore{};
    };
    bool TryLocked(User& user, Clock::time_point now, Clock::time_point& retryAt);
    // Forgets a user that holds nothing and waits for nothing.
    void Tidy(uid_t uid, Clock::time_point now);

    const ServiceSettings settings_;
    std::mutex lock_;
    std::condition_variable turnGiven_;
    std::map<uid_t, User> users_;
    uint64_t connections_ = 0;
    uint64_t frameBytes_ = 0;
};

}  // namespace win32::registry
