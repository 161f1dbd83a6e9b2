// The sockets of this process connected to a unix socket: a test finds a bus handle's connection
// among them, to end it as the daemon would.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <set>
#include <string>

namespace zeltest {

// This process's sockets connected to the unix socket at path.
inline std::set<int> SocketsTo(const std::string& path) {
    std::set<int> found;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_un peer{};
        socklen_t length = sizeof(peer);
        if (fd > 2 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sun_family == AF_UNIX && path == peer.sun_path) {
            found.insert(fd);
        }
    }
    ::closedir(folder);
    return found;
}

}  // namespace zeltest
