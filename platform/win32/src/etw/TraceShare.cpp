// Other users' share of the trace (see etw/TraceShare.h), and the exports the bus and the
// logger reach it through.
#include "etw/TraceShare.h"

#include <algorithm>

#include "base/ExportGuard.h"
#include "zelidentity.h"
#include "zeltrace.h"

namespace win32::etw {

TraceShare::TraceShare() : TraceShare(Limits{}) {}

// The shared bucket starts full. A user's bucket is filled to perUserBurst when Find first adds
// that user.
TraceShare::TraceShare(const Limits& limits) : limits_(limits) {
    allUsers_.tokens = limits_.allUsersBurst;
}

// On the first call the bucket only records the time, so no tokens accrue for time before it.
// Later calls add elapsed seconds times perSecond, capped at burst: 3 tokens at 10 per second give
// 8 tokens half a second later. A clock that has not moved forward changes nothing.
void TraceShare::Refill(Bucket& bucket, double perSecond, double burst, Clock::time_point now) {
    if (!bucket.started) {
        bucket.started = true;  // full as it was made
        bucket.filled = now;
    } else if (now > bucket.filled) {
        const double seconds = std::chrono::duration<double>(now - bucket.filled).count();
        bucket.tokens = std::min(burst, bucket.tokens + seconds * perSecond);
        bucket.filled = now;
    }
}

TraceShare::User& TraceShare::Find(uint32_t uid) {
    const auto found = byUid_.find(uid);
    if (found != byUid_.end()) {
        // The list keeps the most recently charged user at the front, and splice moves it there
        // without invalidating the iterator stored in byUid_.
        users_.splice(users_.begin(), users_, found->second);
        return users_.front();
    }
    // At maxUsers the least recently charged user is dropped, together with any unreported
    // notWritten count; if it comes back later, it starts again with a full bucket.
    if (users_.size() >= limits_.maxUsers && !users_.empty()) {
        byUid_.erase(users_.back().uid);
        users_.pop_back();
    }
    User user;
    user.uid = uid;
    user.bucket.tokens = limits_.perUserBurst;
    users_.push_front(user);
    byUid_[uid] = users_.begin();
    return users_.front();
}

TraceShare::Decision TraceShare::Charge(uint32_t uid, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    User& user = Find(uid);
    Refill(user.bucket, limits_.perUserPerSecond, limits_.perUserBurst, now);
    Refill(allUsers_, limits_.allUsersPerSecond, limits_.allUsersBurst, now);
    Decision decision;
    // A line costs one token from both buckets. If either bucket is short, neither loses a token.
    if (user.bucket.tokens >= 1 && allUsers_.tokens >= 1) {
        user.bucket.tokens -= 1;
        allUsers_.tokens -= 1;
    } else {
        decision.write = false;
        ++user.notWritten;
    }
    // The first refusal is reported at once; after that, counts gather until reportInterval has
    // passed since the last report.
    if (user.notWritten != 0 &&
        (!user.reported || now - user.lastReport >= limits_.reportInterval)) {
        decision.notWritten = user.notWritten;
        user.notWritten = 0;
        user.reported = true;
        user.lastReport = now;
    }
    return decision;
}

size_t TraceShare::Users() const {
    std::lock_guard lock(mutex_);
    return users_.size();
}

TraceShare& ProcessTraceShare() {
    // Never destroyed: threads may trace while the process exits.
    static TraceShare* share = new TraceShare();
    return *share;
}

namespace {

// ZEL_TRACE_SERVING_NONE means the thread's lines are not charged to any user.
thread_local DWORD tlsServingUser = ZEL_TRACE_SERVING_NONE;

}  // namespace
}  // namespace win32::etw

WINBASEAPI DWORD WINAPI ZelSetTraceServingUser(DWORD uid) {
    const DWORD before = win32::etw::tlsServingUser;
    // A uid that ZelIsTrustedUser accepts for the current user clears the serving user instead of
    // setting it. The previous value is returned so the caller can restore it.
    const bool own = ZelIsTrustedUser(uid, ZelGetCurrentUserId());
    win32::etw::tlsServingUser = own ? ZEL_TRACE_SERVING_NONE : uid;
    return before;
}

WINBASEAPI BOOL WINAPI ZelAdmitTraceLine(DWORD* user, ULONG64* notWritten) {
    if (notWritten != nullptr) {
        *notWritten = 0;
    }
    const DWORD uid = win32::etw::tlsServingUser;
    // Lines of a thread that serves no user are always admitted and never charged.
    if (uid == ZEL_TRACE_SERVING_NONE) {
        return TRUE;
    }
    // Without memory to track the user, its line is not written.
    return win32::GuardExport(BOOL(FALSE), [&]() -> BOOL {
        const auto decision =
            win32::etw::ProcessTraceShare().Charge(uid, win32::etw::TraceShare::Clock::now());
        // Charge has already cleared the user's count, so it is passed on only when both out
        // pointers are given.
        if (decision.notWritten != 0 && user != nullptr && notWritten != nullptr) {
            *user = uid;
            *notWritten = decision.notWritten;
        }
        return decision.write ? TRUE : FALSE;
    });
}
