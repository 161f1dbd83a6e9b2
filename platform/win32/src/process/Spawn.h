// Starting a program: the exact path, an argument vector, an environment, never a shell.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace win32 {

struct Credentials {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

struct SpawnRequest {
    std::string program;  // absolute path
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // "NAME=value"
    std::string directory;                 // empty: the caller's
    std::optional<Credentials> user;       // the child alone switches to this user
};

// Starts the program and answers its pid. The child keeps only the standard streams of the
// caller's descriptors. Exec errors come back as Win32 errors (2, 5, 193 …).
WIN32_INTERNAL Result<pid_t> SpawnProgram(const SpawnRequest& request);

}  // namespace win32
