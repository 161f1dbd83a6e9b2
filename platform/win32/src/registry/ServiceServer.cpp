// The registry service: one thread per connected process, each serving its calls as that
// process's user (SO_PEERCRED) through the registry's own operations, so every check is the one
// the direct path makes. What one user's connections may hold of the service is bounded (see
// ServiceSettings.h and ServiceShares.h), and so are all users' connections together, so that no
// user keeps another out and the service's threads stay bounded: a change of several
// calls holds the registry's writes only within each of its calls (see ServiceSession.h). Its
// writes give way to the owner's (see OwnerWrites.h), users' hives together hold no more than
// the users' quota, and no user's write leaves the registry's volume less than a margin free, so
// the owner writes whatever users do.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/UniqueFd.h"
#include "registry/Database.h"
#include "registry/Registry.h"
#include "registry/Service.h"
#include "registry/ServiceSession.h"
#include "zelidentity.h"

namespace win32::registry {

namespace {

using serving::Event;
using serving::Note;
using serving::Service;
using serving::Session;

void ServeConnection(const std::shared_ptr<Service>& service, int fd, uid_t uid, gid_t gid) {
    UniqueFd owned(fd);
    try {
        const bool owner = ZelIsTrustedUser(uid, service->owner);
        // The owner's writes here are held to nothing, as its direct writes are.
        CallerLimits limits;
        if (!owner) {
            limits.hiveQuota = service->settings.userQuota;
            limits.usersQuota = service->settings.usersQuota;
            limits.keepFree = true;
            limits.freeMargin = service->settings.freeSpaceMargin;
        }
        ScopedRegistryCaller caller(uid, gid, std::move(limits));
        // The owner's own processes, writing directly, go ahead of every write served here.
        ScopedServiceWrites serviceWrites;
        auto db = Database::ForThisThread();
        if (!db.ok()) {
            Note(Event::Failed, uid,
                 "the registry could not be opened for a connection (error " +
                     std::to_string(db.error) + ")");
        } else {
            Session s(*service, fd, uid, *db.value);
            s.Serve();
            for (uint64_t handle : s.handles()) {
                // The client is gone: its handles are dropped, and one already closed by
                // its last call fails harmlessly.
                (void)CloseKey(reinterpret_cast<HKEY>(static_cast<uintptr_t>(handle)));
            }
        }
    } catch (const std::exception& e) {
        Note(Event::Failed, uid, std::string("a connection ended on an error: ") + e.what());
    } catch (...) {
        Note(Event::Failed, uid, "a connection ended on an unknown error");
    }
    service->shares.EndConnection(uid);
}

DWORD Listen(const std::string& path, UniqueFd& out) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            return ERROR_ALREADY_EXISTS;
        }
        ::unlink(path.c_str());  // a stale socket of a service that is gone
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return ERROR_BAD_PATHNAME;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), 128) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    out = std::move(fd);
    return ERROR_SUCCESS;
}

// What one connection holds of the process's descriptors: its socket and its thread's database
// (the file and its log; the index is the process's), and one to spare.
constexpr uint64_t kDescriptorsPerConnection = 4;
// Descriptors the service holds besides its connections', and some to spare.
constexpr uint64_t kOwnDescriptors = 64;
// How long the service waits before taking a connection again when it had no descriptor for one.
constexpr int kFullPauseMs = 100;

// Raises the process's descriptor limit so that every connection the settings allow gets its
// descriptors; says so when the hard limit allows fewer (connections past it are then refused
// by the system, and the service waits for some to end).
void MakeRoomForConnections(uint64_t connections) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    const uint64_t wanted = connections * kDescriptorsPerConnection + kOwnDescriptors;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY
                             ? static_cast<rlim_t>(wanted)
                             : std::min(static_cast<rlim_t>(wanted), limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted) {
            std::fprintf(stderr,
                         "registry-service: the process may open %llu descriptors, fewer than "
                         "the %llu connections of its settings need\n",
                         static_cast<unsigned long long>(limit.rlim_cur),
                         static_cast<unsigned long long>(connections));
        }
    }
}

}  // namespace

DWORD ServeRegistry(int stopFd, const std::function<void()>& listening) {
    auto settings = LoadServiceSettings();
    if (!settings.ok()) {
        std::fprintf(stderr, "registry-service: the settings in %s cannot be read (error %u)\n",
                     kServiceSettingsFile, static_cast<unsigned>(settings.error));
        return settings.error;
    }
    // Creates the database and its folder, owner-only, and gives back the space of data deleted
    // while no change could (a database made before that was done is rebuilt once).
    auto db = Database::ForThisThread();
    if (!db.ok()) {
        return db.error;
    }
    auto path = ServiceSocketPath();
    if (!path.ok()) {
        return path.error;
    }
    UniqueFd listener;
    if (DWORD e = Listen(path.value, listener)) {
        return e;
    }
    MakeRoomForConnections(settings.value.connections);
    // Connections' threads may outlive this function by a moment; they share the service.
    auto service = std::make_shared<Service>(settings.value);
    listening();
    for (;;) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            break;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
                // The connection stays queued: it is taken once descriptors are free again, and
                // the loop does not spin on it meanwhile.
                Note(Event::Failed, 0,
                     std::string("no connection could be taken (") + std::strerror(errno) +
                         "); the next is taken in a moment");
                pollfd stop{stopFd, POLLIN, 0};
                (void)::poll(&stop, 1, kFullPauseMs);
            }
            continue;
        }
        ucred cred{};
        socklen_t size = sizeof cred;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
            ::close(client);
            continue;
        }
        ServiceShares::Refusal refusal = ServiceShares::Refusal::None;
        if (!service->shares.AdmitConnection(cred.uid, &refusal)) {
            if (refusal == ServiceShares::Refusal::All) {
                Note(Event::ConnectionsFull, cred.uid,
                     "a connection was refused: all users have " +
                         std::to_string(service->settings.connections) +
                         " connections open together, as many as the service serves");
            } else {
                Note(Event::ConnectionRefused, cred.uid,
                     "a connection was refused: the user has " +
                         std::to_string(service->settings.connectionsPerUser) +
                         " connections open, as many as a user may");
            }
            ::close(client);
            continue;
        }
        try {
            std::thread(ServeConnection, service, client, cred.uid, cred.gid).detach();
        } catch (...) {
            Note(Event::Failed, cred.uid, "no thread could serve a connection; it was closed");
            service->shares.EndConnection(cred.uid);
            ::close(client);
        }
    }
    ::unlink(path.value.c_str());
    return ERROR_SUCCESS;
}

}  // namespace win32::registry
