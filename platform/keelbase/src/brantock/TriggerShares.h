// How the queue of one trigger-loaded module is shared between the users whose messages fill
// it while the module loads. The messages of root and of the host's own user may take the whole
// queue; those of every other user together three quarters of it at most, and those of any one
// of them a quarter. So whatever the other users send, a quarter of the queue stays for root's
// (and the host's) triggers, and no one user takes the other users' share: it takes at least
// three of them to fill it. The counts are the caller's to keep consistent with its queue (it
// holds its lock around every call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "zelidentity.h"

namespace brantock {

class TriggerShares {
public:
    enum class Refusal {
        None,
        QueueFull,    // every place is taken
        OthersShare,  // the other users together hold their share
        UsersShare,   // this user holds its share
    };

    // `limit` places in all; `ownUid` is the host's own user, trusted as root is.
    TriggerShares(size_t limit, uint32_t ownUid);

    // Takes a place for a message of `uid`; None when it got one, else why not.
    Refusal Take(uint32_t uid);
    // The whole queue was handed over or refused: every place is free again.
    void Clear();

    bool Trusted(uint32_t uid) const { return ZelIsTrustedUser(uid, ownUid_); }
    // The places of one other user, and of the other users together.
    size_t PerUserLimit() const { return perUser_; }
    size_t OthersLimit() const { return others_; }

    // What the cause of a refusal is called in a log line.
    static const char* Describe(Refusal refusal);

private:
    size_t limit_;
    size_t others_;
    size_t perUser_;
    uint32_t ownUid_;
    size_t taken_ = 0;
    size_t takenByOthers_ = 0;
    // Only users with a place held: at most OthersLimit() entries.
    std::unordered_map<uint32_t, size_t> byUser_;
};

}  // namespace brantock
