// Test helpers: a private message bus (a plain dbus-daemon on a socket in the test's folder,
// open to every local user) and the NetworkManager simulator on it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/ChildProgram.h"

extern char** environ;

namespace zeltest {

class PrivateBus {
public:
    // Listens in `folder`; address() is empty when the daemon could not be started.
    explicit PrivateBus(const std::string& folder) {
        const std::string config = folder + "/bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << folder
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow user=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n";
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        const std::string configArg = "--config-file=" + config;
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(configArg.c_str()),
                        const_cast<char*>("--nofork"), const_cast<char*>("--print-address"),
                        nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        char c;
        while (pid_ > 0 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n') {
            address_.push_back(c);
        }
        ::close(pipeFds[0]);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// The simulator (zel-netmanager-sim) owning NetworkManager's name on a bus; ready() once it
// does. Set() sends one command ("connectivity none", "state 70", "hide", ...) and waits for its
// acknowledgement.
class NetManagerSim {
public:
    NetManagerSim(const std::string& program, const std::string& busAddress,
                  const std::vector<std::string>& extra = {})
        : child_(program, Arguments(busAddress, extra)) {
        ready_ = child_.ReadLine() == "ready";
    }

    bool ready() const { return ready_; }
    bool Set(const std::string& command) {
        return child_.Send(command) && child_.ReadLine() == "ok";
    }

private:
    static std::vector<std::string> Arguments(const std::string& busAddress,
                                              const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--bus", busAddress};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    ChildProgram child_;
    bool ready_ = false;
};

}  // namespace zeltest
