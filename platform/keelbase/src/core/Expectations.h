// What the credentials registry keeps for root's subscriptions limited to one user's processes
// (TidewireSubscribeFromUser): which root handles expect which uid, and the registrations of that
// uid it holds until each such handle has acknowledged the newcomer.
//
// A root handle says over the root bus (only root may join it) that its listener, a shared-bus
// connection of its own, expects a uid. When a connection of that uid registers on the shared
// bus, the registry tells each expecting handle the newcomer's unique name over the root bus and
// holds the Register reply until every one of those handles has acknowledged on its listener
// (after adding its sender-keyed rule there), or kAckPatience passed. The newcomer waits for the
// reply before it publishes, so the rule is in place at the daemon before its first message.
// When it takes a new expectation, the registry also tells the handle of that uid's connections
// already on the bus (the newest kMaxAnnouncedAtExpect): a listener the shared bus took late
// hears a connection that joined while it was being opened, from its rule on (what it sent
// before is not heard).
// Time is an argument, so the tests are tables without a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tidewire::registry {

// How long a registration waits for the acknowledgements at most: the registry's serving of a
// user never waits on a root handle longer than this.
inline constexpr std::chrono::milliseconds kAckPatience{2000};
// Expectations a root handle may hold, and all handles together.
inline constexpr size_t kMaxExpectationsPerHandle = 16;
inline constexpr size_t kMaxExpectations = 1024;
// The connections of a uid already on the bus that a new expectation announces: the newest of
// them (the daemon lets a user hold 128), as many as a handle keeps senders of a uid.
inline constexpr size_t kMaxAnnouncedAtExpect = 16;
// Registrations held at once; past that one is answered at once (its expecting handles are
// still told, and hear its messages once their rule is in, as a late joiner would).
inline constexpr size_t kMaxHeld = 4096;

struct Expectation {
    std::string handle;    // the root handle's unique name on the root bus
    std::string listener;  // its listener's unique name on the shared bus
    uint32_t uid = 0;
};

class Expectations {
public:
    enum class Added { Added, Repeated, TooMany };
    Added Add(const Expectation& expectation);
    // Whether it was there.
    bool Remove(const Expectation& expectation);
    // A connection left the shared bus: the expectations of that listener go (a handle's name is
    // of the root bus, which numbers its connections apart).
    void Departed(const std::string& uniqueName);
    // The expectations of a uid.
    std::vector<Expectation> Of(uint32_t uid) const;
    size_t Size() const { return entries_.size(); }

private:
    std::vector<Expectation> entries_;
};

// Registrations held for acknowledgements. Call is the registry's record of the Register call
// (opaque here: the caller owns what the id stands for).
class HeldRegistrations {
public:
    using Clock = std::chrono::steady_clock;
    // Holds caller's registration (id) until each listener acknowledged; false when the hold is
    // full (answer it at once).
    bool Hold(uint64_t id, const std::string& caller, std::vector<std::string> listeners,
              Clock::time_point now);
    // A listener acknowledged caller: the id of the registration now complete, if any. An
    // acknowledgement of no held registration by that listener changes nothing.
    std::optional<uint64_t> Acknowledged(const std::string& listener, const std::string& caller);
    // The registrations whose time is up (taken out).
    std::vector<uint64_t> Expired(Clock::time_point now);
    // A listener left: it acknowledges nothing any more. The ids now complete.
    std::vector<uint64_t> ListenerGone(const std::string& listener);
    // When the next one expires (max when none is held).
    Clock::time_point NextDeadline() const;
    size_t Size() const { return held_.size(); }

private:
    struct Held {
        uint64_t id = 0;
        std::string caller;
        std::vector<std::string> awaiting;
        Clock::time_point deadline;
    };
    std::vector<Held> held_;
};

}  // namespace tidewire::registry
