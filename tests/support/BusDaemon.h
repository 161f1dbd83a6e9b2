// Test helper: the bus daemon of a machine root, started with the bus's start program for the
// test and stopped at its end.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <functional>
#include <regex>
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

// The messages a bus folder's registry (<root>/bus, or the root bus's <root>/bus/root) has
// reported dropped so far, in its registry.log, to the processes `counts` picks by pid and uid.
inline size_t DropsReportedIn(const std::string& folder,
                              const std::function<bool(pid_t pid, uid_t uid)>& counts) {
    std::ifstream log(folder + "/registry.log");
    const std::regex report(
        "the bus dropped ([0-9]+) message\\(s\\) to pid ([0-9]+) \\(uid ([0-9]+)\\)");
    size_t total = 0;
    std::smatch match;
    for (std::string line; std::getline(log, line);) {
        if (std::regex_search(line, match, report) &&
            counts(pid_t(std::stoul(match[2])), uid_t(std::stoul(match[3])))) {
            total += std::stoul(match[1]);
        }
    }
    return total;
}

}  // namespace zeltest
