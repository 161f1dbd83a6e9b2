// Helpers of the analytics server's tests: a machine of its own with the server registered,
// the outbox read back, and the analytics tool run as a child process.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>
#include <objbase.h>
#include <zelmachine.h>

#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"

namespace analyticstest {

// Runs the analytics tool with the arguments; answers its exit code and standard output.
inline int RunTool(const std::vector<std::string>& args, std::string* output = nullptr) {
    return zeltest::RunProgram(ZEL_PATH_analytics, args, output);
}

// A fresh machine; Serve() registers a server library as the analytics class's in-process
// server in the machine's registry (through the analytics tool, as scripts do).
class AnalyticsMachineTest : public zeltest::MachineTest {
protected:
    // A machine as an installation leaves it (the tool's reading verbs need one).
    void SetUp() override { ASSERT_EQ(ZelSetUpMachine(), 0u); }
    void Serve(const std::string& path = ZEL_PATH_AnalyticsServer) {
        ASSERT_EQ(RunTool({"register", path}), 0) << path;
    }

    std::string OutboxPath() const { return root() + "/analytics/outbox.jsonl"; }
    bool OutboxExists() const { return std::ifstream(OutboxPath()).good(); }
    // The outbox's lines.
    std::vector<std::string> OutboxLines() const {
        std::ifstream in(OutboxPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
};

}  // namespace analyticstest
