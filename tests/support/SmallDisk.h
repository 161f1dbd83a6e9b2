// Test helper: a small disk (tmpfs) mounted for one forked child alone, as the machine root of
// what it runs, and a way to fill it: code that must hold on a full volume runs there. Needs root
// (the child takes a mount namespace of its own); a test skips where no disk can be mounted.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace zeltest {

// OnASmallDisk's status when no disk could be mounted here.
inline constexpr int kCannotMount = 77;
// OnASmallDisk's status when the child blocked past its alarm; 128 + N when signal N ended it.
inline constexpr int kChildHung = 98;

// Runs body in a forked child whose machine root (ZEL_MACHINE_ROOT) is `disk`, a folder made here
// and a fresh tmpfs of `size` ("4m") mounted there for the child alone (what the child starts
// sees it too; nothing is left mounted when it ends). An alarm ends the child if it blocks. The
// child's exit status: body's result, kCannotMount, kChildHung, or 128 + the signal that ended it.
inline int OnASmallDisk(const std::string& disk, const std::string& size,
                        const std::function<int()>& body, unsigned alarmSeconds = 30) {
    if (::mkdir(disk.c_str(), 0755) != 0) {
        return 1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string options = "size=" + size + ",mode=0755";
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            ::_exit(kCannotMount);
        }
        ::setenv("ZEL_MACHINE_ROOT", disk.c_str(), 1);
        ::alarm(alarmSeconds);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return 99;
    }
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == SIGALRM ? kChildHung : 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Fills the volume that holds `folder` with a file of its own (`folder`/filler) until not one
// more byte fits.
inline void FillVolume(const std::string& folder) {
    const int filler =
        ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (filler < 0) {
        return;
    }
    const std::vector<char> block(65536, 'f');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    while (::write(filler, block.data(), 1) > 0) {
    }
    ::close(filler);
}

}  // namespace zeltest
