/*
 * Lets a root process receive bus signals directly from one user's processes, over a
 * sequenced-packet socket per uid. DoorServer::Open creates the listener inside a chain of
 * root-owned folders, and one background thread polls each listener and connection. That thread
 * accepts peers whose kernel credentials match the door's uid, acknowledges each with one byte,
 * and turns every record into a D-Bus signal stamped with the peer's identity before calling
 * onMessage. doors_, doorPids_ and stop_ are shared under mutex_, but descriptors are closed only
 * by the thread, at the top of its loop, after Close or the destructor wakes it.
 * DoorClient::Connect connects to each acknowledged door of its own uid, and Send marshals a
 * message once and writes it to each of them without waiting.
 */
#include "core/ConsoleDoor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "core/BusWire.h"
#include "core/Log.h"
#include "core/Sessions.h"
#include "core/WorkerPool.h"

namespace tidewire {

namespace {

// Sent by the server after a connection passes its checks; the client keeps the connection only if
// it reads exactly this byte.
constexpr uint8_t kAcknowledged = 'k';
// Bound of doorPids_: when an accept pushes it to 65 entries, the oldest is dropped.
constexpr size_t kRememberedPids = 64;
constexpr auto kAcknowledgePatience = std::chrono::milliseconds(1000);
// Each cause is combined with a uid into the throttle key, so each cause and uid pair is throttled
// separately.
enum Cause : uint32_t { kWrongUser = 1, kTooMany, kBadRecord };

// A path through an open folder, so neither the path's length nor a link on the way matters.
bool Address(int folderFd, const std::string& name, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // For example, folderFd 7 and name "p1234.1" give "/proc/self/fd/7/p1234.1", which the kernel
    // resolves through the already-checked open folder.
    const std::string path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
    // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
    // rejected too.
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A folder of root's that no other user may write, opened without following a link; -1 when
// what stands there is anything else (logged by the caller).
int OpenRootFolder(int at, const char* name, bool make) {
    // EEXIST is accepted because an existing folder goes through the same checks below as a new
    // one.
    if (make && ::mkdirat(at, name, 0755) != 0 && errno != EEXIST) {
        return -1;
    }
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // Group or other write bits fail the check; for example, mode 0775 has 020 set and is refused.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 022) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    // Root's side sets the mode whatever its umask: each door's user passes through.
    if (make && (st.st_mode & 07777) != 0755 && ::fchmod(fd, 0755) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The folder of one user's doors: <root>/bus/doors/u<uid>.
int OpenUserFolder(const std::string& machineRoot, uint32_t uid, bool make) {
    // bus itself is never created here; it must already exist, be root's, and be writable by no
    // group or other user.
    const int bus =
        ::open((machineRoot + "/bus").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (bus < 0) {
        return -1;
    }
    struct stat st {};
    const bool sound = ::fstat(bus, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
    const int doors = sound ? OpenRootFolder(bus, "doors", make) : -1;
    ::close(bus);
    if (doors < 0) {
        return -1;
    }
    // For uid 1000 this is "u1000", created under doors when make is set and then checked the same
    // way.
    const int user = OpenRootFolder(doors, ("u" + std::to_string(uid)).c_str(), make);
    ::close(doors);
    return user;
}

}  // namespace

std::string DoorsFolder(const std::string& machineRoot) {
    return machineRoot + "/bus/doors";
}

// users counts Open calls not yet matched by Close. folderFd keeps the u<uid> folder open, so
// bind, chown, chmod and unlink all go through it. peers changes only on the serving thread, or in
// the destructor after that thread has joined.
struct DoorServer::Door {
    uint32_t uid = 0;
    int users = 0;
    int folderFd = -1;
    int listenFd = -1;
    std::string name;
    std::string path;
    std::vector<Peer> peers;
};

DoorServer::DoorServer(std::string machineRoot, OnMessage onMessage)
    : machineRoot_(std::move(machineRoot)), onMessage_(std::move(onMessage)) {}

// stop_ is set under the lock so Serve sees it on its next pass. Joining comes before closing
// files, so no descriptor closes while it is being polled.
DoorServer::~DoorServer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    Wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    for (auto& [uid, door] : doors_) {
        CloseDoorFiles(*door);
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

// Unlinks the socket's name through the folder before closing the listener. The -1 resets make a
// second call close nothing again.
void DoorServer::CloseDoorFiles(Door& door) {
    for (Peer& peer : door.peers) {
        ::close(peer.fd);
    }
    door.peers.clear();
    if (door.listenFd >= 0) {
        ::unlinkat(door.folderFd, door.name.c_str(), 0);
        ::close(door.listenFd);
        door.listenFd = -1;
    }
    if (door.folderFd >= 0) {
        ::close(door.folderFd);
        door.folderFd = -1;
    }
}

bool DoorServer::Open(uint32_t uid) {
    std::lock_guard lock(mutex_);
    // uid 0 never gets a door.
    if (stop_ || uid == 0) {
        return false;
    }
    if (auto it = doors_.find(uid); it != doors_.end()) {
        // A second Open for the same uid only raises the count, and this includes an entry Close
        // left at 0 that the thread has not yet removed.
        ++it->second->users;
        return true;
    }
    // The eventfd is made once, before the first door, so the thread's poll always has it at index
    // 0.
    if (wakeFd_ < 0 && (wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
        Log(LogLevel::Error, "cannot make a door's wake-up: %s", std::strerror(errno));
        return false;
    }
    auto door = std::make_shared<Door>();
    door->uid = uid;
    door->users = 1;
    door->folderFd = OpenUserFolder(machineRoot_, uid, true);
    if (door->folderFd < 0) {
        Log(LogLevel::Error,
            "no door for uid %u: %s/u%u is not a folder of root's that only root writes", uid,
            DoorsFolder(machineRoot_).c_str(), uid);
        return false;
    }
    static std::atomic<uint32_t> counter{0};
    // The counter is shared by every DoorServer in the process; for example, pid 4321's second
    // door is "p4321.2", so two handles never share a socket.
    door->name = "p" + std::to_string(::getpid()) + "." + std::to_string(++counter);
    door->path = DoorsFolder(machineRoot_) + "/u" + std::to_string(uid) + "/" + door->name;
    sockaddr_un address{};
    door->listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::unlinkat(door->folderFd, door->name.c_str(), 0);  // a socket a process of our pid left
    // bind creates the file as root, then it is given to uid with mode 0600. listen comes last, so
    // no connect succeeds before ownership and mode are set. The log shows errno from whichever
    // call failed.
    if (door->listenFd < 0 || !Address(door->folderFd, door->name, address) ||
        ::bind(door->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::fchownat(door->folderFd, door->name.c_str(), uid, 0, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fchmodat(door->folderFd, door->name.c_str(), 0600, 0) != 0 ||
        ::listen(door->listenFd, int(kMaxDoorConnections)) != 0) {
        Log(LogLevel::Error, "cannot open a door for uid %u at %s: %s", uid, door->path.c_str(),
            std::strerror(errno));
        CloseDoorFiles(*door);
        return false;
    }
    // Only the first successful Open starts the thread; if starting it throws, the new door is
    // closed and never added.
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { Serve(); });
        } catch (const std::exception& e) {
            Log(LogLevel::Error, "cannot start serving doors: %s", e.what());
            CloseDoorFiles(*door);
            return false;
        }
    }
    doors_[uid] = door;
    // The wake makes the thread's next copy of doors_ include the new listener.
    Wake();
    return true;
}

void DoorServer::Close(uint32_t uid) {
    std::lock_guard lock(mutex_);
    auto it = doors_.find(uid);
    // Extra Close calls for an unknown uid, or for a count already at 0, do nothing.
    if (it == doors_.end() || --it->second->users > 0) {
        return;
    }
    // The thread closes nothing while it holds the lock, and polls only what it copied under
    // it: it is woken so that it stops polling these descriptors before they close.
    it->second->users = 0;
    Wake();
}

bool DoorServer::CameThroughDoor(uint32_t uid, uint32_t pid) const {
    std::lock_guard lock(mutex_);
    return std::find(doorPids_.begin(), doorPids_.end(), std::make_pair(uid, pid)) !=
           doorPids_.end();
}

std::string DoorServer::PathOf(uint32_t uid) const {
    std::lock_guard lock(mutex_);
    auto it = doors_.find(uid);
    // Empty both for an unknown uid and for a door whose last user closed but which still awaits
    // removal.
    return it == doors_.end() || it->second->users == 0 ? std::string() : it->second->path;
}

void DoorServer::Wake() {
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        // The eventfd counter sums writes, so several wakes before a read make one readable state.
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    }
}

void DoorServer::Refused(uint32_t cause, uint32_t uid, const char* what) {
    const uint64_t taken =
        refusals_.Take(ReportThrottle::Key(cause, uid), ReportThrottle::Clock::now());
    // Logs only when Take returns non-zero; that value becomes the repeat suffix.
    if (taken != 0) {
        Log(LogLevel::Warning, "a door %s (uid %u)%s", what, uid,
            ReportThrottle::Repeats(taken).c_str());
    }
}

void DoorServer::Serve() {
    // It serves one user's processes alone: it yields the processors as that user's deliveries
    // do, so a user flooding its own door costs root's reading and callbacks nothing.
    LowerToOtherUsersPriority();
    // One buffer the size of the record bound serves every read; a larger record arrives cut
    // short, flagged MSG_TRUNC.
    std::vector<uint8_t> buffer(kMaxDoorRecordBytes);
    for (;;) {
        std::vector<std::shared_ptr<Door>> doors;
        {
            std::lock_guard lock(mutex_);
            if (stop_) {
                return;
            }
            // Doors no handle uses any more close here, where nothing polls them.
            for (auto it = doors_.begin(); it != doors_.end();) {
                if (it->second->users == 0) {
                    CloseDoorFiles(*it->second);
                    it = doors_.erase(it);
                } else {
                    doors.push_back(it->second);
                    ++it;
                }
            }
        }
        // Layout: the wake fd, then each door's listener followed by its peers, in the order the
        // loop below walks them. This holds because only this thread changes peers.
        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
        for (const auto& door : doors) {
            fds.push_back({door->listenFd, POLLIN, 0});
            for (const Peer& peer : door->peers) {
                fds.push_back({peer.fd, POLLIN, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            Log(LogLevel::Error, "serving doors failed: %s", std::strerror(errno));
            return;
        }
        // Drained every round whether or not it fired; being non-blocking, the read just fails
        // when nothing is pending.
        uint64_t drained = 0;
        [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &drained, sizeof drained);
        size_t at = 1;
        for (const auto& door : doors) {
            const bool waiting = fds[at++].revents != 0;
            std::vector<Peer> kept;
            for (Peer& peer : door->peers) {
                const short events = fds[at++].revents;
                // Any revents, POLLHUP or POLLERR included, goes to ReadSome, whose recvmsg then
                // reports the end and the peer is closed.
                if (events == 0 || ReadSome(*door, peer, buffer)) {
                    kept.push_back(peer);
                } else {
                    ::close(peer.fd);
                }
            }
            door->peers = std::move(kept);
            if (waiting) {
                // Accepting after reading means new peers are first polled next round, and the
                // indices above stay valid.
                AcceptAll(*door);
            }
        }
    }
}

void DoorServer::AcceptAll(Door& door) {
    for (;;) {
        // The listener is non-blocking, so the loop ends once the queue is empty.
        const int fd = ::accept4(door.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.uid != door.uid) {
            Refused(kWrongUser, credentials.uid, "refused a process of another user");
            ::close(fd);
            continue;
        }
        if (door.peers.size() >= kMaxDoorConnections) {
            Refused(kTooMany, door.uid, "holds all the connections it takes");
            ::close(fd);
            continue;
        }
        Peer peer;
        peer.fd = fd;
        peer.identity.uid = credentials.uid;
        peer.identity.pid = uint32_t(credentials.pid);
        peer.identity.sessionId = SessionOfProcess(credentials.pid);
        // For example, pid 1234 gives ":1234.1073741824"; taking the pid modulo 10^8 bounds its
        // digits.
        peer.identity.uniqueName = ":" + std::to_string(credentials.pid % 100000000) + "." +
                                   std::to_string(kDoorConnectionNumber);
        // A failed acknowledgement closes the connection before it is recorded in doorPids_ or
        // peers.
        if (::send(fd, &kAcknowledged, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
            ::close(fd);
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            // Recorded under the lock because CameThroughDoor reads doorPids_ from other threads.
            doorPids_.emplace_back(peer.identity.uid, peer.identity.pid);
            if (doorPids_.size() > kRememberedPids) {
                doorPids_.pop_front();
            }
        }
        door.peers.push_back(peer);
    }
}

bool DoorServer::ReadSome(Door& door, Peer& peer, std::vector<uint8_t>& buffer) {
    // Returns true to keep the connection: after 8 records it stops even if more wait, and poll
    // reports the rest next round.
    for (size_t i = 0; i < kDoorRecordsPerRound; ++i) {
        iovec part{buffer.data(), buffer.size()};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        // No room for control data: descriptors sent along are closed by the kernel, and mark
        // the record (MSG_CTRUNC).
        const ssize_t got = ::recvmsg(peer.fd, &header, MSG_DONTWAIT);
        if (got < 0) {
            // With nothing pending, the connection is kept; any other error drops it.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        if (got == 0) {
            return false;  // the peer left
        }
        // Either flag ends the whole connection, not just the record.
        if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
            Refused(kBadRecord, door.uid, "closed a connection that sent a record past its bound");
            return false;
        }
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* message =
            dbus_message_demarshal(reinterpret_cast<const char*>(buffer.data()), int(got), &error);
        // The error's text is never used, only whether message is null.
        dbus_error_free(&error);
        if (message == nullptr || !dbus_message_is_signal(message, kInterface, kMember) ||
            !dbus_message_set_sender(message, peer.identity.uniqueName.c_str())) {
            if (message != nullptr) {
                dbus_message_unref(message);
            }
            Refused(kBadRecord, door.uid, "closed a connection that sent something not a message");
            return false;
        }
        // A throwing callback loses only that message; the connection is kept and the reference
        // released below.
        try {
            onMessage_(message, peer.identity);
        } catch (const std::exception& e) {
            Log(LogLevel::Error, "a message from a door was dropped: %s", e.what());
        }
        dbus_message_unref(message);
    }
    return true;
}

std::unique_ptr<DoorClient> DoorClient::Connect(const std::string& machineRoot) {
    // make is false: the client never creates or changes folders, and only uses ones passing
    // root's checks.
    const int folder = OpenUserFolder(machineRoot, uint32_t(::geteuid()), false);
    if (folder < 0) {
        return nullptr;
    }
    std::unique_ptr<DoorClient> client(new DoorClient);
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate keeps
    // folder open for Address.
    const int listing = ::dup(folder);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (entries == nullptr && listing >= 0) {
        ::close(listing);
    }
    size_t looked = 0;
    while (entries != nullptr && client->fds_.size() < kMaxDoorsOfAUser &&
           looked < 4 * kMaxDoorsOfAUser) {
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] != 'p') {
            continue;
        }
        ++looked;
        sockaddr_un address{};
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 || !Address(folder, entry->d_name, address) ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            continue;  // a door left by a process that ended, or one that is full
        }
        // Root acknowledges a connection it took; until then this process waits, so what it
        // publishes next is had from the door.
        pollfd wait{fd, POLLIN, 0};
        uint8_t answer = 0;
        // Waits up to 1000 ms, then needs exactly one byte equal to 'k'.
        if (::poll(&wait, 1, int(kAcknowledgePatience.count())) != 1 ||
            ::recv(fd, &answer, 1, MSG_DONTWAIT) != 1 || answer != kAcknowledged) {
            ::close(fd);
            continue;
        }
        client->fds_.push_back(fd);
    }
    if (entries != nullptr) {
        ::closedir(entries);
    }
    ::close(folder);
    // Null when no door acknowledged, so the caller holds no client at all.
    if (client->fds_.empty()) {
        return nullptr;
    }
    return client;
}

DoorClient::~DoorClient() {
    for (int fd : fds_) {
        ::close(fd);
    }
}

void DoorClient::Send(DBusMessage* message) {
    char* bytes = nullptr;
    int length = 0;
    if (!dbus_message_marshal(message, &bytes, &length)) {
        Log(LogLevel::Error, "out of memory writing a message for root's door");
        return;
    }
    // Over 64 KiB, the message goes to no door at all.
    if (size_t(length) > kMaxDoorRecordBytes) {
        if (const uint64_t taken = refusals_.Take(kTooLarge, ReportThrottle::Clock::now())) {
            Log(LogLevel::Warning, "a message of %d bytes is past what root's door takes%s", length,
                ReportThrottle::Repeats(taken).c_str());
        }
    } else {
        for (int fd : fds_) {
            // A sequenced packet is sent whole or not at all, so any count other than length
            // counts as not taken. errno is saved before Take or Log can change it.
            if (::send(fd, bytes, size_t(length), MSG_DONTWAIT | MSG_NOSIGNAL) != length) {
                const int error = errno;
                if (const uint64_t taken =
                        refusals_.Take(kNotTaken, ReportThrottle::Clock::now())) {
                    Log(LogLevel::Warning, "root's door did not take a message: %s%s",
                        std::strerror(error), ReportThrottle::Repeats(taken).c_str());
                }
            }
        }
    }
    // Freed only after every door has been sent the same bytes.
    dbus_free(bytes);
}

}  // namespace tidewire
