/*
 * Keeps, under one mutex, each user's open connections, request memory and write turn, with the
 * service-wide totals beside them. A connection is admitted by AdmitConnection and ended by
 * EndConnection. Request memory is taken before a buffer grows and given back after. A write turn
 * is taken, held while the registry's writes are held, then given back with how long it was held.
 * Tidy drops a user's entry once it holds and waits for nothing.
 */
#include "registry/ServiceShares.h"

#include <algorithm>

namespace win32::registry {

ServiceShares::ServiceShares(const ServiceSettings& settings) : settings_(settings) {}

bool ServiceShares::AdmitConnection(uid_t uid, Refusal* why) {
    std::lock_guard<std::mutex> guard(lock_);
    // Asked before the user's entry is made, so refused users leave none behind.
    auto it = users_.find(uid);
    Refusal refusal = Refusal::None;
    // The user's own bound is asked first: a user at its 64 connections is refused as User even
    // when the service is full as well.
    if (it != users_.end() && it->second.connections >= settings_.connectionsPerUser) {
        refusal = Refusal::User;
    } else if (connections_ >= settings_.connections) {
        refusal = Refusal::All;
    }
    if (why != nullptr) {
        *why = refusal;
    }
    if (refusal != Refusal::None) {
        return false;
    }
    ++users_[uid].connections;
    ++connections_;
    return true;
}

void ServiceShares::EndConnection(uid_t uid) {
    std::lock_guard<std::mutex> guard(lock_);
    // A count already at zero is left as it is, so an extra EndConnection cannot wrap either
    // count.
    if (auto it = users_.find(uid); it != users_.end() && it->second.connections > 0) {
        --it->second.connections;
        --connections_;
    }
    Tidy(uid, Clock::now());
}

bool ServiceShares::TakeFrameMemory(uid_t uid, uint64_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    User& user = users_[uid];
    // Compared by subtraction so that a large `bytes` cannot wrap a sum. With 80 MiB per user and
    // 70 MiB held, a 16 MiB request is refused, since 16 > 10.
    if (bytes > settings_.frameMemoryPerUser - user.frameBytes ||
        bytes > settings_.frameMemory - frameBytes_) {
        return false;
    }
    user.frameBytes += bytes;
    frameBytes_ += bytes;
    return true;
}

void ServiceShares::GiveFrameMemory(uid_t uid, uint64_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    User& user = users_[uid];
    // Clamped to what is held, so giving back more than was taken cannot wrap either count.
    bytes = std::min({bytes, user.frameBytes, frameBytes_});
    user.frameBytes -= bytes;
    frameBytes_ -= bytes;
    Tidy(uid, Clock::now());
}

bool ServiceShares::TryLocked(User& user, Clock::time_point now, Clock::time_point& retryAt) {
    if (user.writing) {
        // A turn held by another connection has no known end: only the notify_all in GiveWriteTurn
        // wakes the waiter.
        retryAt = Clock::time_point::max();
        return false;
    }
    if (now < user.notBefore) {
        retryAt = user.notBefore;
        return false;
    }
    user.writing = true;
    return true;
}

bool ServiceShares::TryWriteTurn(uid_t uid, Clock::time_point now, Clock::time_point& retryAt) {
    std::lock_guard<std::mutex> guard(lock_);
    return TryLocked(users_[uid], now, retryAt);
}

bool ServiceShares::TakeWriteTurn(uid_t uid, Clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point retryAt;
        if (TryLocked(users_[uid], now, retryAt)) {
            return true;
        }
        if (now >= deadline) {
            Tidy(uid, now);
            return false;
        }
        // Whether woken early by a given-back turn or spuriously, the loop asks again. Otherwise
        // it wakes at the user's notBefore or at the deadline, whichever comes first.
        turnGiven_.wait_until(guard, std::min(retryAt, deadline));
    }
}

void ServiceShares::GiveWriteTurn(uid_t uid, Clock::duration held, Clock::time_point now) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        User& user = users_[uid];
        user.writing = false;
        // A turn that held the writes for 300 ms makes the user's next turn wait until 300 ms
        // after `now`. A negative `held` counts as none.
        user.notBefore = now + std::max(held, Clock::duration::zero());
        Tidy(uid, now);
    }
    turnGiven_.notify_all();
}

void ServiceShares::Tidy(uid_t uid, Clock::time_point now) {
    auto it = users_.find(uid);
    if (it != users_.end() && it->second.connections == 0 && it->second.frameBytes == 0 &&
        !it->second.writing && it->second.notBefore <= now) {
        users_.erase(it);
    }
}

}  // namespace win32::registry
