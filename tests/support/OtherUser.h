// Test helper: code run as another, unprivileged user of the machine (nobody), for behaviour
// that depends on who the caller is. Needs root; callers skip without it.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace zeltest {

// The unprivileged user (and group) tests act as.
inline constexpr uid_t kNobodyId = 65534;

// In a child process: drops every id to `uid` (its group the same number) for good; false when
// that failed. A user need not exist to act as one.
inline bool BecomeUser(uid_t uid) {
    return ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// In a child process: drops every id to nobody for good; false when that failed.
inline bool BecomeNobody() {
    return BecomeUser(kNobodyId);
}

// Runs `body` in a forked child as nobody; its result is the child's exit status (0 when every
// check inside held, 90 when the ids could not be dropped, 99 when the child did not exit). The
// machine root is opened to that user first, so only the machine's own modes keep it out.
// `become` replaces the drop of ids (a test that acts for the user in another way).
inline int RunAsNobody(const std::string& root, const std::function<int()>& body,
                       const std::function<bool()>& become = BecomeNobody) {
    ::chmod(root.c_str(), 0755);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(become() ? body() : 90);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return 99;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace zeltest
