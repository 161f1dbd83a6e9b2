// Test helper: a desktop of the test's own: a private X server with the desktop simulator's
// window manager on it, and applications that open the windows a test describes (see
// platform/sim/desktop). DISPLAY and XAUTHORITY point at it while it lives.
#pragma once

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProgram.h"
#include "support/MachineRootFixture.h"
#include "support/XvfbServer.h"

namespace zeltest {

class DesktopSim {
public:
    // simulator: the zel-desktop-sim program; folder: where the server keeps its files.
    DesktopSim(std::string simulator, const std::string& folder)
        : simulator_(std::move(simulator)), server_(folder) {}

    // Starts the server and the window manager; false (and the reason in *why) when either
    // cannot start.
    bool Start(std::string* why) {
        if (!XvfbServer::Available()) {
            *why = "Xvfb is not installed (scripts/bootstrap installs it)";
            return false;
        }
        if (!server_.Start()) {
            *why = "Xvfb did not start";
            return false;
        }
        wm_ = std::make_unique<ChildProgram>(simulator_, std::vector<std::string>{"wm"});
        if (wm_->ReadLine() != "ready") {
            *why = "the simulator's window manager did not start";
            return false;
        }
        return true;
    }

    // A command to the window manager ("activate <id>", "screensaver on" …); its answer.
    std::string Wm(const std::string& command) {
        wm_->Send(command);
        return wm_->ReadLine();
    }

    // An application with the described windows; ids() are their window ids in order. The
    // window manager has seen them when this returns.
    class App {
    public:
        App(const std::string& simulator, const std::vector<std::string>& windows) {
            std::vector<std::string> args{"app"};
            args.insert(args.end(), windows.begin(), windows.end());
            program_ = std::make_unique<ChildProgram>(simulator, args);
            for (std::string line = program_->ReadLine(); line.rfind("window ", 0) == 0;
                 line = program_->ReadLine()) {
                ids_.push_back(std::strtoull(line.c_str() + 7, nullptr, 10));
            }
        }
        const std::vector<unsigned long long>& ids() const { return ids_; }
        pid_t pid() const { return program_->pid(); }
        // Destroys the n-th window; true when the application did.
        bool Destroy(size_t index) {
            program_->Send("destroy " + std::to_string(index));
            return program_->ReadLine() == "ok";
        }

    private:
        std::unique_ptr<ChildProgram> program_;
        std::vector<unsigned long long> ids_;
    };

    std::unique_ptr<App> Open(const std::vector<std::string>& windows) {
        return OpenWith(simulator_, windows);
    }
    // The same, from another build of the simulator (one with a version record of its own).
    std::unique_ptr<App> OpenWith(const std::string& program,
                                  const std::vector<std::string>& windows) {
        auto app = std::make_unique<App>(program, windows);
        Wm("sync");
        return app;
    }

    XvfbServer& server() { return server_; }

private:
    std::string simulator_;
    XvfbServer server_;
    std::unique_ptr<ChildProgram> wm_;
};

// A fresh machine with a desktop of its own; skips the test when no X server can start.
// simulator: the zel-desktop-sim program.
class DesktopMachineTest : public MachineTest {
protected:
    explicit DesktopMachineTest(std::string simulator) : simulator_(std::move(simulator)) {}

    void SetUp() override {
        std::string why;
        desktop_ = std::make_unique<DesktopSim>(simulator_, root());
        if (!desktop_->Start(&why)) {
            GTEST_SKIP() << why;
        }
    }
    void TearDown() override {
        desktop_.reset();
        ::unsetenv("DISPLAY");
        ::unsetenv("XAUTHORITY");
    }

    std::unique_ptr<DesktopSim> desktop_;

private:
    std::string simulator_;
};

}  // namespace zeltest
