// The bus's credentials registry: a small service that start-bus runs beside the daemon. Every
// bus handle registers its connection when it opens; the registry then asks the daemon for that
// connection's credentials, derives its login session while the process certainly lives, and
// keeps the record until a while after the connection has left the bus. So a receiver can stamp
// a message whose sender published and exited before the receiver first looked it up.
//
// Nothing in a record comes from the registering process: Register takes no arguments, and the
// name it records is the daemon-verified sender of the call. Only the user who started the bus
// may own the registry's name (the bus configuration says so), and the daemon lets through only
// replies to calls actually made, so a receiver can trust an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Stamp.h"

namespace tidewire::registry {

inline constexpr const char* kName = "org.zel.Tidewire.Registry";
inline constexpr const char* kPath = "/org/zel/Tidewire/Registry";
inline constexpr const char* kInterface = "org.zel.Tidewire.Registry";
// Register() → (): records the calling connection.
inline constexpr const char* kRegister = "Register";
// Lookup(s uniqueName) → (u uid, u pid, u sessionId), or the error kUnknown.
inline constexpr const char* kLookup = "Lookup";
inline constexpr const char* kUnknown = "org.zel.Tidewire.Registry.Error.Unknown";
// Interest(s name) → () and NoInterest(s name) → (): a subscription of the calling connection to
// the name ("" for every name) began or ended; counted for root's copies (core/Interests.h).
// Interest is answered once counted; NoInterest is sent without asking for an answer.
inline constexpr const char* kInterest = "Interest";
inline constexpr const char* kNoInterest = "NoInterest";
// The shared bus's registry answers Lookup on the machine's root bus too, under this name: a
// root process looks up the shared bus's senders there, where no other user's messages queue
// ahead of the answer (at the shared daemon they share the process's queue with whatever other
// users send it).
inline constexpr const char* kSharedName = "org.zel.Tidewire.SharedRegistry";
// Each user the shared bus is open to has a name of its own at the registry, kUserNamePrefix
// followed by its uid ("org.zel.Tidewire.Registry.User1000"), served on a connection of its own:
// only root may own these names, and the bus's policy lets each user address its own alone, so
// no other user's messages fill the queue its calls wait in. The registry serves there what it
// serves on kName, to that uid's connections only. A bus whose registry has no such name for a
// user (an older bus, one not run by root) is called on kName (see Connection::CallRegistry).
inline constexpr const char* kUserNamePrefix = "org.zel.Tidewire.Registry.User";
inline std::string UserName(uint32_t uid) {
    return kUserNamePrefix + std::to_string(uid);
}
// How many users' names one registry serves at most: each is a connection of root's, which the
// daemon bounds per user as it bounds everyone's.
inline constexpr size_t kMaxUserNames = 32;
// The registry's connection that hears the daemon's departure notices (NameOwnerChanged): only
// root may own it and nobody else may address it, so no user can fill the queue they arrive in.
inline constexpr const char* kNoticesName = "org.zel.Tidewire.Registry.Notices";

// Root's subscriptions limited to one user's processes (core/Expectations.h). On the root bus,
// to kSharedName: Expect(s listener, u uid) → () records that the calling handle's listener (its
// connection on the shared bus) expects the uid's new connections, or the error kTooMany;
// Forget(s listener, u uid) → () ends that. The registry then sends the calling handle, on the
// root bus, the signal Joined(s listener, s uniqueName, u uid, u pid, u sessionId) for each
// connection of that uid that registers, and holds its Register reply until the listener calls
// Ack(s uniqueName) on the shared bus (no reply), or kAckPatience passed; a new expectation also
// has Joined sent for the uid's connections already on the bus (the newest 16, nothing
// held for them: an Ack of one changes nothing).
inline constexpr const char* kExpect = "Expect";
inline constexpr const char* kForget = "Forget";
inline constexpr const char* kJoined = "Joined";
inline constexpr const char* kAck = "Ack";
inline constexpr const char* kTooMany = "org.zel.Tidewire.Registry.Error.TooMany";
// The names a listener owns on the shared bus: only root may own them, and the shared bus's
// policy lets nobody else address their owner (start-bus writes it), so no other user can send
// a listener anything but what its sender-keyed rules bring.
inline constexpr const char* kListenerPrefix = "org.zel.Tidewire.RootListener";

// How long a record outlives its connection, and how many such records are kept at most.
inline constexpr std::chrono::seconds kDefaultKeep{900};
inline constexpr size_t kDefaultMaxDeparted = 65536;
// The connections a user may hold on either bus (start-bus's max_connections_per_user): more live
// records of one uid than that mean departures the registry was never told of.
inline constexpr size_t kMaxLivePerUid = 128;

// The registry's records: live connections, and departed ones for a limited time and number.
// Root's departed records are counted apart from every other user's: a user who opens and
// closes connections quickly pushes out the oldest of the other users' records, never root's.
// Root's own are bound by the same number, which only root's processes can fill. A notice of a
// departure can still be lost (a registry without its notices connection hears them on kName,
// whose queue another user's messages can fill), so a uid's live records are bound by the
// connections the daemon lets a user hold: past that the oldest is counted as departed then.
class PeerRecords {
public:
    using Clock = std::chrono::steady_clock;

    PeerRecords(std::chrono::seconds keep, size_t maxDeparted,
                size_t maxLivePerUid = kMaxLivePerUid);

    // A second registration of a name changes nothing.
    void Add(const PeerIdentity& peer, Clock::time_point now = Clock::now());
    // The connection left the bus at now: its record is kept for the keep time.
    void Departed(const std::string& uniqueName, Clock::time_point now);
    std::optional<PeerIdentity> Find(const std::string& uniqueName, Clock::time_point now);
    // The connections of uid still on the bus, the newest `most` of them, oldest first.
    std::vector<PeerIdentity> Live(uint32_t uid, size_t most) const;
    size_t Size() const { return entries_.size(); }

private:
    void Expire(Clock::time_point now);

    struct Entry {
        PeerIdentity peer;
        bool departed = false;
    };
    using Departures = std::deque<std::pair<Clock::time_point, std::string>>;  // oldest first
    void Expire(Departures& departures, Clock::time_point now);

    const std::chrono::seconds keep_;
    const size_t maxDeparted_;
    const size_t maxLivePerUid_;
    std::unordered_map<std::string, Entry> entries_;
    // Each uid's live connections, in the order they registered.
    std::unordered_map<uint32_t, std::deque<std::string>> live_;
    Departures rootsDepartures_;
    Departures othersDepartures_;
};

}  // namespace tidewire::registry
