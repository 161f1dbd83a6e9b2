// The registry service: one thread per connected process, each serving its calls as that
// process's user (SO_PEERCRED) through the registry's own operations, so every check is the one
// the direct path makes. What one user's connections may hold of the service is bounded (see
// ServiceSettings.h and ServiceShares.h), so that no user keeps another out: a change of several
// calls holds the registry's writes only within each of its calls (see ServiceSession.h). Its
// writes give way to the owner's (see OwnerWrites.h), and users' hives together hold no more
// than the users' quota, so the owner writes whatever users do.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

namespace win32::registry {

namespace {

using serving::Event;
using serving::Note;
using serving::Service;
using serving::Session;

void ServeConnection(const std::shared_ptr<Service>& service, int fd, uid_t uid, gid_t gid) {
    UniqueFd owned(fd);
    try {
        const bool owner = uid == 0 || uid == service->owner;
        ScopedRegistryCaller caller(uid, gid, owner ? 0 : service->settings.userQuota,
                                    owner ? 0 : service->settings.usersQuota);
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
            continue;
        }
        ucred cred{};
        socklen_t size = sizeof cred;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
            ::close(client);
            continue;
        }
        if (!service->shares.AdmitConnection(cred.uid)) {
            Note(Event::ConnectionRefused, cred.uid,
                 "a connection was refused: the user has " +
                     std::to_string(service->settings.connectionsPerUser) +
                     " connections open, as many as a user may");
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
