#include "process/Spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace win32 {
namespace {

std::vector<char*> Pointers(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (const auto& text : texts) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

Result<pid_t> SpawnAsCaller(const SpawnRequest& request, char* const* argv, char* const* envp) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!request.directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, request.directory.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling, whatever the caller changed.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return Result<pid_t>::Fail(Win32ErrorFromErrno(rc));
    }
    return Result<pid_t>::Ok(pid);
}

// After dropping to an unprivileged user: whether the ids could still be switched back, in
// which case the child must not run the program. Only system calls (the child of a fork).
bool CouldRegainRoot(const Credentials& user) {
    if (user.uid == 0) {
        return false;  // root's own token: nothing was dropped
    }
    return ::setuid(0) != -1 || ::seteuid(0) != -1 || (user.gid != 0 && ::setgid(0) != -1);
}

// fork, then in the child only: drop to the user, change folder, exec. Everything the child
// needs is prepared before the fork, so the child calls nothing but system calls.
Result<pid_t> SpawnAsUser(const SpawnRequest& request, char* const* argv, char* const* envp) {
    const Credentials& user = *request.user;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return Result<pid_t>::Fail(Win32ErrorFromErrno(errno));
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return Result<pid_t>::Fail(Win32ErrorFromErrno(err));
    }
    if (pid == 0) {
        ::close(report[0]);
        int err = 0;
        if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
            ::setuid(user.uid) != 0) {
            err = errno;
        } else if (CouldRegainRoot(user)) {
            err = EPERM;
        } else if (!request.directory.empty() && ::chdir(request.directory.c_str()) != 0) {
            err = errno;
        } else {
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(request.program.c_str(), argv, envp);
            err = errno;
        }
        (void)!::write(report[1], &err, sizeof(err));
        ::_exit(127);
    }
    ::close(report[1]);
    int err = 0;
    const ssize_t n = RetryOnEintr([&] { return ::read(report[0], &err, sizeof(err)); });
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof(err))) {
        while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        return Result<pid_t>::Fail(Win32ErrorFromErrno(err));
    }
    return Result<pid_t>::Ok(pid);
}

}  // namespace

Result<pid_t> SpawnProgram(const SpawnRequest& request) {
    auto argv = Pointers(request.arguments);
    auto envp = Pointers(request.environment);
    return request.user ? SpawnAsUser(request, argv.data(), envp.data())
                        : SpawnAsCaller(request, argv.data(), envp.data());
}

}  // namespace win32
