// Test helpers: a private message bus (a plain dbus-daemon on a socket in the test's folder,
// open to every local user), the NetworkManager simulator on it, and both as a machine's network.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProgram.h"

namespace zeltest {

class PrivateBus {
public:
    // Listens in `folder`; address() is empty when the daemon could not be started.
    explicit PrivateBus(const std::string& folder) : daemon_("dbus-daemon", Arguments(folder)) {
        if (daemon_.pid() > 0) {
            const std::string line = daemon_.ReadLine(std::chrono::seconds(60));
            if (line != "<timeout>" && line != "<closed>") {
                address_ = line;
            }
        }
    }
    // The daemon does not end when its input closes: it is told to.
    ~PrivateBus() {
        if (daemon_.pid() > 0) {
            ::kill(daemon_.pid(), SIGTERM);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    static std::vector<std::string> Arguments(const std::string& folder) {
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
        return {"--config-file=" + config, "--nofork", "--print-address"};
    }

    ChildProgram daemon_;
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

// A machine's network: the simulator on a private bus in <root>/nm (open to every user, so a
// process of the session's user reaches it too), named by the machine's "machine/network.ini".
// ready() once the simulator owns its name and the machine names the bus.
class MachineNetwork {
public:
    MachineNetwork(const std::string& simulator, const std::string& root,
                   const std::vector<std::string>& extra = {}) {
        const std::string folder = root + "/nm";
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        bus_ = std::make_unique<PrivateBus>(folder);
        if (bus_->address().empty()) {
            return;
        }
        manager_ = std::make_unique<NetManagerSim>(simulator, bus_->address(), extra);
        if (!manager_->ready()) {
            return;
        }
        std::filesystem::create_directories(root + "/machine");
        ready_ = static_cast<bool>(std::ofstream(root + "/machine/network.ini")
                                   << "[NetworkManager]\nBus=" << bus_->address() << "\n");
    }

    bool ready() const { return ready_; }
    bool Set(const std::string& command) { return manager_ != nullptr && manager_->Set(command); }

private:
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<NetManagerSim> manager_;
    bool ready_ = false;
};

}  // namespace zeltest
