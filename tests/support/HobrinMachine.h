// A machine for runs of the runner `hobrin` as a process: the registry names the bus library's
// folder and the install folder <root>/zel, the file log is on, a private bus daemon runs, and
// the service platform's COM server is registered and seeded with the `marl` tool. The test
// binary names the programs with USES hobrin Marl marl reg Tidewire and defines
// TIDEWIRE_START_BUS. Base is the fixture it builds on (a machine root, or one with more).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/names/ZelConstants.h"
#include "foundation/HelperFunctions.h"
#include "support/BusDaemon.h"
#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"
#include "support/SignedCopy.h"

namespace zeltest {

template <typename Base = MachineTest>
class HobrinMachine : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (this->HasFatalFailure() || this->IsSkipped()) {
            return;
        }
        // The leak checker's own tracer now and then crashes at the exit of a `hobrin` whose
        // threads are still ending (it then exits 1): the programs these tests start run
        // without leak checking (with it on, their runs reported no leak). Other sanitizer
        // options the run was given stay.
        std::string asan =
            std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        if (asan.find("detect_leaks=0") == std::string::npos) {
            asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
            ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
        }
        const std::string bus = std::filesystem::path(ZEL_PATH_Tidewire).parent_path().string();
        Reg({"add", "HKLM\\SOFTWARE\\QUILLON\\KEELBASE", "/v", "Install Dir", "/t", "REG_SZ", "/d",
             bus + "/", "/f"});
        Reg({"add", "HKLM\\SOFTWARE\\Quillon\\ZEL", "/v", "Install Dir", "/t", "REG_SZ", "/d",
             installDir(), "/f"});
        Reg({"add", "HKLM\\SOFTWARE\\Quillon\\Logging", "/v", "Logging Mechanism", "/t",
             "REG_DWORD", "/d", "1", "/scrambled", "/f"});
        bus_ = std::make_unique<BusDaemon>(TIDEWIRE_START_BUS, this->root(), DaemonArguments());
        ASSERT_TRUE(bus_->started());
        Marl({"register", ZEL_PATH_Marl});
        std::filesystem::create_directories(installDir());
    }
    void TearDown() override {
        CollectStarted();
        bus_.reset();
        Base::TearDown();
    }
    // Arguments of the bus daemon (another user may join with {"--user", "nobody"}).
    virtual std::vector<std::string> DaemonArguments() const { return {}; }

    std::string installDir() const { return this->root() + "/zel"; }

    void Reg(const std::vector<std::string>& args) {
        std::string output;
        ASSERT_EQ(0, RunProgram(ZEL_PATH_reg, args, &output)) << args[0] << output;
    }
    std::string Marl(const std::vector<std::string>& args) {
        std::string output;
        EXPECT_EQ(0, RunProgram(ZEL_PATH_marl, args, &output)) << args[0] << output;
        return output;
    }
    void SetPolicy(const std::string& policy) {
        std::ofstream(this->root() + "/policy.json", std::ios::trunc) << policy;
        Marl({"policy", "set", helper::ToUTF8(Messaging::Constants::kMessagingApplicationId),
              this->root() + "/policy.json"});
    }
    int Hobrin(const std::vector<std::string>& args) { return RunProgram(ZEL_PATH_hobrin, args); }

    // A run in the background, its output in <root>/out.txt; Collect or TearDown collects it.
    pid_t StartHobrin(const std::vector<std::string>& args) {
        const pid_t pid = StartProgram(ZEL_PATH_hobrin, args, this->root() + "/out.txt");
        EXPECT_GT(pid, 0);
        started_.push_back(pid);
        return pid;
    }
    // Waits for a run StartHobrin started; its exit code.
    int Collect(pid_t pid) {
        std::erase(started_, pid);
        return WaitForProgram(pid);
    }
    // Waits for every run StartHobrin started that was not collected yet.
    void CollectStarted() {
        for (const pid_t pid : started_) {
            WaitForProgram(pid);
        }
        started_.clear();
    }

    // The file logs of every run of this machine (ASCII lines of the UTF-16 files) whose path
    // holds `name`.
    std::string Log(const std::string& name = "") const {
        std::string text;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(this->root())) {
            const std::string path = entry.path().string();
            if (entry.is_regular_file() && entry.path().extension() == ".log" &&
                path.find(name) != std::string::npos) {
                const std::string bytes = ReadWholeFile(path);
                for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
                    text += bytes[i + 1] == 0 ? bytes[i] : '?';
                }
            }
        }
        return text;
    }
    static size_t Count(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    }
    // Waits (for another process) until the logs named `name` hold `part` `count` times.
    bool WaitForLog(const std::string& part, size_t count = 1, const std::string& name = "") const {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (Count(Log(name), part) < count) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    std::string CadenceStatus(const std::string& application) {
        std::string output;
        RunProgram(ZEL_PATH_marl, {"cache", "get", application, "local.hobrin"}, &output);
        return output;
    }

    std::unique_ptr<BusDaemon> bus_;
    std::vector<pid_t> started_;
};

using HobrinMachineTest = HobrinMachine<>;

}  // namespace zeltest
