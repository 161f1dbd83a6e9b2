/*
 * Counts the places of one queue held per sender uid and refuses a place when the whole queue is
 * full, when the untrusted users together hold their share, or when one untrusted user holds its
 * own. Trusted uids count only against the whole queue. Take runs once per message, Clear resets
 * every count at once, and Describe names a refusal for a log line.
 */
#include "brantock/TriggerShares.h"

#include <algorithm>

namespace brantock {

// With limit 8, others_ is 8 - 2 = 6 and perUser_ is 2. With limit 3, limit / 4 is 0, so others_
// is 3 and perUser_ is raised to 1.
TriggerShares::TriggerShares(size_t limit, uint32_t ownUid)
    : limit_(limit),
      others_(limit - limit / 4),
      perUser_(std::max<size_t>(limit / 4, 1)),
      ownUid_(ownUid) {}

TriggerShares::Refusal TriggerShares::Take(uint32_t uid) {
    if (taken_ >= limit_) {
        return Refusal::QueueFull;
    }
    if (!Trusted(uid)) {
        if (takenByOthers_ >= others_) {
            return Refusal::OthersShare;
        }
        size_t& held = byUser_[uid];
        if (held >= perUser_) {
            return Refusal::UsersShare;
        }
        ++held;
        ++takenByOthers_;
    }
    ++taken_;
    return Refusal::None;
}

void TriggerShares::Clear() {
    taken_ = 0;
    takenByOthers_ = 0;
    byUser_.clear();
}

const char* TriggerShares::Describe(Refusal refusal) {
    switch (refusal) {
        case Refusal::None:
            return "taken";
        case Refusal::QueueFull:
            return "the trigger queue is full";
        case Refusal::OthersShare:
            return "the other users' share of the trigger queue is full";
        case Refusal::UsersShare:
            return "the user's share of the trigger queue is full";
    }
    return "refused";
}

}  // namespace brantock
