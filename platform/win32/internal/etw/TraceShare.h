// Other users' share of what a process traces. A root service that serves other users' requests
// traces while it serves them, into the machine's always-on ring; without a bound one user's
// flood of requests would wrap the ring and push out root's own records. The lines a thread
// traces while it serves another user (ZelSetTraceServingUser) are charged to that user: a token
// bucket per uid, and one for all other users together, so many users at once still leave
// root's records in the ring. A line past either share is not written; the count is reported in
// one line of its own, at most once a minute per uid, with that uid's next line (a flood is
// reported as it starts and then once a minute; what a user's last minute left unreported waits
// for that user's next line). Lines traced for no other user (root's own, or the process's own
// uid) are never charged. At most kMaxUsers uids are tracked, the one used longest ago
// forgotten first: a forgotten uid starts again with a full bucket, which the bucket of all
// users together still bounds. The times are given by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/errors.h"

namespace win32::etw {

class WIN32_INTERNAL TraceShare {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // A request of a module traces a few lines; a user's burst covers a few dozen requests.
        double perUserPerSecond = 50;
        double perUserBurst = 300;
        // Every other user together: at most a few hundred bytes a line, about 100 KiB a second,
        // so a 4 MiB ring keeps well over half a minute of root's records whoever floods it.
        double allUsersPerSecond = 200;
        double allUsersBurst = 1000;
        size_t maxUsers = 1024;
        Clock::duration reportInterval = std::chrono::minutes(1);
    };

    struct Decision {
        bool write = true;
        // When not 0, a report is due first: this many lines of the uid were not written.
        uint64_t notWritten = 0;
    };

    TraceShare();
    explicit TraceShare(const Limits& limits);

    // Charges one line traced for `uid` at `now`.
    Decision Charge(uint32_t uid, Clock::time_point now);
    // The number of uids tracked.
    size_t Users() const;

private:
    struct Bucket {
        double tokens = 0;
        bool started = false;
        Clock::time_point filled;
    };
    struct User {
        uint32_t uid = 0;
        Bucket bucket;
        uint64_t notWritten = 0;
        bool reported = false;
        Clock::time_point lastReport;
    };
    static void Refill(Bucket& bucket, double perSecond, double burst, Clock::time_point now);
    User& Find(uint32_t uid);

    const Limits limits_;
    mutable std::mutex mutex_;
    Bucket allUsers_;
    std::list<User> users_;  // the one used last first
    std::unordered_map<uint32_t, std::list<User>::iterator> byUid_;
};

// The share of this process, which the trace's write path consults.
WIN32_INTERNAL TraceShare& ProcessTraceShare();

}  // namespace win32::etw
