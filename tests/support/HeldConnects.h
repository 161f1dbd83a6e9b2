// Test helper: connections to a bus socket that never authenticate, held by a forked process as
// another user (the shape of a local user stalling the daemon's accepting). The daemon gives each
// 5 s and takes at most 1,024 at once; past that the kernel queues connects in the socket's
// backlog and, once that is full, makes blocking connects wait.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/OtherUser.h"

namespace zeltest {

// Connects to a Unix socket without waiting: the descriptor, or -1 with errno (EAGAIN: the
// backlog is full; EACCES: the kernel refused this user the socket).
inline int ConnectWithoutWaiting(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        errno != EINPROGRESS) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// In a forked child: becomes `uid` and holds up to `count` connects to the socket that never
// authenticate, opening new ones as the daemon drops the old, until it is killed. Calls `ready`
// once the daemon stopped accepting (the backlog full) or count were held.
// Exits 90 when it could not become the user, 2 when it held nothing.
inline int HoldConnectsThatNeverAuthenticate(const std::string& path, uid_t uid, size_t count,
                                             const std::function<void()>& ready) {
    const rlim_t descriptors = rlim_t(count) + 64;
    const rlimit limit{descriptors, descriptors};
    ::setrlimit(RLIMIT_NOFILE, &limit);  // as root, before the ids are dropped
    if (!BecomeUser(uid)) {
        return 90;
    }
    std::vector<pollfd> held;
    bool told = false;
    for (;;) {
        bool full = false;
        while (held.size() < count) {
            const int fd = ConnectWithoutWaiting(path);
            if (fd < 0) {
                full = errno == EAGAIN;
                if (!full && held.empty()) {
                    return 2;
                }
                break;
            }
            held.push_back({fd, POLLIN, 0});
        }
        if (!told && (full || held.size() >= count)) {
            ready();
            told = true;
        }
        // The daemon's greeting comes only after authentication, so anything readable is the
        // daemon ending the connection (its 5 s are up): it is replaced.
        ::poll(held.data(), held.size(), 100);
        for (size_t i = 0; i < held.size();) {
            if (held[i].revents != 0) {
                ::close(held[i].fd);
                held[i] = held.back();
                held.pop_back();
            } else {
                ++i;
            }
        }
    }
}

}  // namespace zeltest
