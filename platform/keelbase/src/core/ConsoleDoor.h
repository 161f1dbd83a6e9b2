// Doors: a root process's way to hear one user's processes without the shared daemon, whose
// authentication queue every user the bus is open to can fill (docs/shares.md). While a root
// handle subscribes to a user's messages (Bus::SubscribeFromUser) it keeps a door for that uid:
// a sequenced-packet socket at <machine root>/bus/doors/u<uid>/p<pid>.<n>, in folders only root
// writes, the socket file that user's with mode 0600, so the kernel refuses every other user's
// connect; the accept checks the peer's uid as well. A process of that user that opens a handle
// after the door is there connects to it (DoorClient) and sends each message it publishes there
// as well, whole, as the bus's signal in D-Bus wire form; the door stamps it with the peer's
// credentials as the daemon stamps a connection's messages. So that user's state reaches root
// where only that user's connections queue.
//
// Bounds (what the door's user can fill): 16 connections a door at once (past that a connect is
// closed at once); a record of at most 64 KiB (a longer one, or one carrying descriptors, closes
// its connection); 8 records a connection a round, so one connection never holds the others; the
// deliveries themselves within the handle's share for that uid (core/SenderBacklog.h). The
// serving thread never blocks on a peer: every socket is non-blocking. Refusals are logged once a
// minute per cause and uid.
#pragma once

#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ReportThrottle.h"
#include "core/Stamp.h"

namespace tidewire {

inline constexpr size_t kMaxDoorConnections = 16;
inline constexpr size_t kMaxDoorRecordBytes = 64 * 1024;
inline constexpr size_t kDoorRecordsPerRound = 8;
// The doors a client connects to at most (one per root handle subscribing to its user).
inline constexpr size_t kMaxDoorsOfAUser = 8;
// The messages a process that came through a door sends there as well, and that the handle
// behind the door passes over when the shared bus brings them too: signals that are neither
// replies nor requests (an answer goes to the sender's name on the bus, which a door's message
// does not carry), whose name and texts (textBytes) fit a record with room for the wire form's
// header.
inline constexpr size_t kMaxDoorTextBytes = kMaxDoorRecordBytes - 4096;
inline bool DoorCarries(bool reply, bool request, size_t textBytes) {
    return !reply && !request && textBytes <= kMaxDoorTextBytes;
}
// The connection number a door's messages carry in their ids and unique names: above any the
// daemon gives, below the root bus's bit.
inline constexpr uint32_t kDoorConnectionNumber = 0x40000000u;

// Root's side: the doors of one handle and the thread that serves them.
class DoorServer {
public:
    // A message read at a door: a signal of the bus's interface (the callee takes a reference
    // if it keeps it) and its sender's credentials, with a unique name of the door's own.
    using OnMessage = std::function<void(DBusMessage* message, const PeerIdentity& peer)>;

    // machineRoot: the folder holding bus/; onMessage runs on the door's thread.
    DoorServer(std::string machineRoot, OnMessage onMessage);
    ~DoorServer();
    DoorServer(const DoorServer&) = delete;
    DoorServer& operator=(const DoorServer&) = delete;

    // Opens the door for uid, or counts one more user of it; false (logged) when it cannot be
    // opened (the caller then hears that user some other way).
    bool Open(uint32_t uid);
    // One user fewer; the last closes the door and removes its socket.
    void Close(uint32_t uid);
    // Whether a connection of the process came through one of these doors (its messages on the
    // bus are then had from the door). By uid and pid: a pid another user's process had before
    // says nothing of this user's.
    bool CameThroughDoor(uint32_t uid, uint32_t pid) const;
    // The door's socket path, empty while it has none (tests).
    std::string PathOf(uint32_t uid) const;

private:
    struct Door;
    struct Peer {
        int fd = -1;
        PeerIdentity identity;
    };
    void Serve();
    void Wake();
    // On the thread: accepts what waits at a door, checked; reads a connection's records.
    void AcceptAll(Door& door);
    bool ReadSome(Door& door, Peer& peer, std::vector<uint8_t>& buffer);
    void Refused(uint32_t cause, uint32_t uid, const char* what);
    static void CloseDoorFiles(Door& door);

    const std::string machineRoot_;
    const OnMessage onMessage_;
    mutable std::mutex mutex_;
    std::map<uint32_t, std::shared_ptr<Door>> doors_;     // by uid
    std::deque<std::pair<uint32_t, uint32_t>> doorPids_;  // the last 64 peers' uids and pids
    bool stop_ = false;
    int wakeFd_ = -1;
    std::thread thread_;
    ReportThrottle refusals_;
};

// A user's side: the doors root keeps for this process's uid, connected when its handle opens.
class DoorClient {
public:
    // Connects to each door of this uid root acknowledges (waiting for each 1 s at most); null
    // when there is none (nothing to do: the common case, one failed open of a folder).
    static std::unique_ptr<DoorClient> Connect(const std::string& machineRoot);
    ~DoorClient();
    DoorClient(const DoorClient&) = delete;
    DoorClient& operator=(const DoorClient&) = delete;

    // Sends the message to every door, never waiting: a door whose queue is full, or a message
    // past the record bound, leaves it out there (logged, a line a minute per cause).
    void Send(DBusMessage* message);
    size_t Doors() const { return fds_.size(); }

private:
    DoorClient() = default;
    // A message a door does not take is left out there; the lines saying so, one a minute each.
    enum Refusal : uint64_t { kTooLarge = 1, kNotTaken };
    std::vector<int> fds_;
    ReportThrottle refusals_;
};

// "<machine root>/bus/doors".
std::string DoorsFolder(const std::string& machineRoot);

}  // namespace tidewire
