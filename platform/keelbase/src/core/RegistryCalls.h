// What the credentials registry keeps of its users' calls (see core/Registry.h) while they wait
// for the daemon to say who their callers are, and the bounds on it.
//
// A caller chooses a message's size (up to the daemon's 36 MiB), so the registry never keeps a
// call's message: it takes what it serves from it (whom to answer, the call's one argument)
// and lets the message go as it is read. A call larger than any the registry serves (a body
// that is not the method's, an argument past kMaxArgumentBytes) is refused at once. Holding
// messages is what stalled it: libdbus stops reading a connection while the messages it read
// are still alive past its limit, so the daemon's answers behind them were never read and the
// loop woke for the unread socket without end.
#pragma once

#include <dbus/dbus.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tidewire::registry {

// A user's call as the registry keeps it: whom to answer, and what it asked.
struct KeptCall {
    std::string member;  // the method's name
    std::string sender;  // the daemon-verified unique name of the caller
    uint32_t serial = 0;
    bool noReply = false;
    bool hasArgument = false;
    std::string argument;  // the one string argument of the methods that take one
};

// The longest argument any method takes: a subscription's name (core/Interests.h counts longer
// ones as every name, and the daemon refuses a rule that long anyway); a unique name is shorter.
inline constexpr size_t kMaxArgumentBytes = 4096;

// Why a call was not kept.
enum class CallShape { Kept, NoSender, NotServed, TooLarge };

// Takes what the registry serves from a method call: one on its path (kPath) with no body at all
// (takesArgument false) or one string of at most kMaxArgumentBytes. Anything else is refused
// (NotServed; TooLarge for a string past the bound) and nothing of it is kept.
CallShape KeepCall(DBusMessage* call, bool takesArgument, KeptCall& kept);

// The answer to a kept call (the call's own message may be long gone); null when out of
// memory. An error carries its text as its one argument.
DBusMessage* NewReturn(const KeptCall& call);
DBusMessage* NewError(const KeptCall& call, const char* name, const char* text);

// The calls on one of the registry's names waiting for the daemon's answer about their callers.
// At most kMaxPerCaller of one connection (a handle makes its calls one after another), and
// kMaxWaiting in all; past either a call is refused for now, never waited for, so the loop that
// serves every name never blocks on one user's calls. A user has at most the daemon's 128
// connections, so what one user's calls keep on a name is at most 128 × kMaxPerCaller kept
// calls of a few KiB each, however large the messages it sent. Each waits kAnswerTimeoutMs for
// the daemon at most (the registry runs libdbus's timeouts).
class WaitingCalls {
public:
    static constexpr size_t kMaxPerCaller = 4;
    static constexpr size_t kMaxWaiting = 1024;
    static constexpr int kAnswerTimeoutMs = 10000;

    enum class Admission { Admitted, CallerFull, NameFull };

    // Counts a call of the caller as waiting when there is room.
    Admission Admit(const std::string& caller);
    // A counted call was answered, failed or timed out.
    void Finished(const std::string& caller);
    size_t Waiting() const { return waiting_; }
    size_t Callers() const { return perCaller_.size(); }

private:
    std::unordered_map<std::string, size_t> perCaller_;
    size_t waiting_ = 0;
};

// libdbus's timeouts of connections served by a loop of the registry's own (its pending calls'
// among them): libdbus fires a timeout only through a main loop that keeps it, so without this a
// call the daemon never answers would wait for ever. A timeout is armed when added or enabled
// and handled when due, then again each interval while it stays enabled. One thread only.
class DaemonTimeouts {
public:
    using Clock = std::chrono::steady_clock;

    // Has the connection's timeouts kept here; false when out of memory.
    bool Keep(DBusConnection* connection);
    // When the next one is due (max when none is armed).
    Clock::time_point Next() const;
    // Handles every timeout due at `now`.
    void HandleDue(Clock::time_point now);
    size_t Armed() const { return armed_.size(); }

private:
    static dbus_bool_t Added(DBusTimeout* timeout, void* data);
    static void Removed(DBusTimeout* timeout, void* data);
    static void Toggled(DBusTimeout* timeout, void* data);
    void Arm(DBusTimeout* timeout, Clock::time_point now);
    void Disarm(DBusTimeout* timeout);

    std::vector<std::pair<DBusTimeout*, Clock::time_point>> armed_;
};

}  // namespace tidewire::registry
