// Test helper: code run as another, unprivileged user of the machine (nobody), for behaviour
// that depends on who the caller is. Needs root; callers skip without it.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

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

// Starts `program` with the arguments in a child process running as `uid`, beside the test
// (the machine root opened to that user first); its standard output and input are `stdoutFd`
// and `stdinFd` (the test's own when negative). Answers the child's pid (collect it with
// WaitForProgram), -1 when it could not be started; a child that could not drop its ids or start
// the program exits with 90 or 127. Between the fork and the program only system calls run, so a
// test with threads may use it (with ChildProgram, to talk to the program).
inline pid_t StartAsUser(uid_t uid, const std::string& root, const std::string& program,
                         const std::vector<std::string>& args, int stdoutFd = -1,
                         int stdinFd = -1) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::chmod(root.c_str(), 0755);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if ((stdoutFd >= 0 && ::dup2(stdoutFd, 1) < 0) ||
            (stdinFd >= 0 && ::dup2(stdinFd, 0) < 0)) {
            ::_exit(127);
        }
        if (!BecomeUser(uid)) {
            ::_exit(90);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// The same as nobody.
inline pid_t StartAsNobody(const std::string& root, const std::string& program,
                           const std::vector<std::string>& args, int stdoutFd = -1,
                           int stdinFd = -1) {
    return StartAsUser(kNobodyId, root, program, args, stdoutFd, stdinFd);
}

// A spawner of ChildProgram that starts the program as another user (StartAsUser) beside the
// test.
inline auto UserSpawner(const std::string& root, uid_t uid) {
    return [root, uid](const std::string& program, const std::vector<std::string>& args, int out,
                       int in) { return StartAsUser(uid, root, program, args, out, in); };
}

// The same as nobody.
inline auto NobodySpawner(const std::string& root) {
    return UserSpawner(root, kNobodyId);
}

}  // namespace zeltest
