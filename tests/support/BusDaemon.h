// Test helper: the bus daemon of a machine root, started with the bus's start program for the
// test and stopped at its end.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/ProgramRunner.h"

namespace zeltest {

class BusDaemon {
public:
    // startBus: the path of the start-bus program; extraArgs follow "start --root <root>".
    BusDaemon(std::string startBus, std::string root, std::vector<std::string> extraArgs = {})
        : startBus_(std::move(startBus)), root_(std::move(root)) {
        std::vector<std::string> args = {"start", "--root", root_};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        started_ = RunProgram(startBus_, args) == 0;
    }
    ~BusDaemon() {
        if (started_) {
            RunProgram(startBus_, {"stop", "--root", root_});
        }
    }
    BusDaemon(const BusDaemon&) = delete;
    BusDaemon& operator=(const BusDaemon&) = delete;

    bool started() const { return started_; }

private:
    std::string startBus_;
    std::string root_;
    bool started_ = false;
};

}  // namespace zeltest
