// Test helper: a private X server (Xvfb) for one test. It picks a free display itself
// (-displayfd), listens on no TCP port and admits only clients holding the cookie of an
// authority file in the test's folder, which any user may read (so a program started as the
// session's user can reach it). Start() points DISPLAY and XAUTHORITY at it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace zeltest {

class XvfbServer {
public:
    static constexpr const char* kProgram = "/usr/bin/Xvfb";

    static bool Available() { return ::access(kProgram, X_OK) == 0; }

    // folder holds the authority file and the server's log.
    explicit XvfbServer(std::string folder) : folder_(std::move(folder)) {}
    ~XvfbServer() { Stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Starts the server and sets DISPLAY and XAUTHORITY; false when it did not come up.
    bool Start(const std::string& screen = "1920x1080x24") {
        authority_ = folder_ + "/xauthority";
        if (!WriteCookie()) {
            return false;
        }
        int ready[2];
        if (::pipe(ready) != 0) {
            return false;
        }
        ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
        const std::string fd = std::to_string(ready[1]);
        const std::string log = folder_ + "/xvfb.log";
        std::vector<std::string> args = {kProgram, "-displayfd", fd,         "-nolisten",
                                         "tcp",    "-auth",      authority_, "-screen",
                                         "0",      screen,       "-nolock"};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&pid_, kProgram, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(ready[0]);
            return false;
        }
        std::string number;
        pollfd waitFor{ready[0], POLLIN, 0};
        char c = 0;
        while (::poll(&waitFor, 1, 20000) > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') {
            number.push_back(c);
        }
        ::close(ready[0]);
        if (number.empty()) {
            Stop();
            return false;
        }
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::setenv("XAUTHORITY", authority_.c_str(), 1);
        return true;
    }

    // Ends the server (its clients lose the connection).
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    const std::string& display() const { return display_; }
    const std::string& authority() const { return authority_; }

private:
    // One wildcard MIT-MAGIC-COOKIE-1 entry: it matches whichever display the server picks.
    bool WriteCookie() {
        std::random_device random;
        std::string cookie;
        for (int i = 0; i < 16; ++i) {
            cookie.push_back(static_cast<char>(random() & 0xFF));
        }
        auto field = [](const std::string& text) {
            std::string out;
            out.push_back(static_cast<char>((text.size() >> 8) & 0xFF));
            out.push_back(static_cast<char>(text.size() & 0xFF));
            return out + text;
        };
        const std::string entry = std::string("\xFF\xFF", 2) + field("") + field("") +
                                  field("MIT-MAGIC-COOKIE-1") + field(cookie);
        std::ofstream out(authority_, std::ios::binary | std::ios::trunc);
        out << entry;
        out.close();
        return out.good() && ::chmod(authority_.c_str(), 0644) == 0;
    }

    std::string folder_;
    std::string authority_;
    std::string display_;
    pid_t pid_ = -1;
};

}  // namespace zeltest
