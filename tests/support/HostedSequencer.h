// Test helpers for the sequencer module hosted by the module host service of a machine: the
// platform's install folder named in the registry (where the module manager is found), the host
// configuration with Ordlane.so waiting for its first show request, and the service platform
// seeded as the fetch tests seed it. A test that includes this runs the reg and marl tools and
// names keelbase-host, Ordlane, Marl, marl and reg among the files it uses.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/names/ZelConstants.h"
#include "foundation/HelperFunctions.h"
#include "support/ForkedProcess.h"
#include "support/ProgramRunner.h"

namespace zeltest::hosted {

inline constexpr char kAppKey[] = "0123456789ABCDEF0123456789ABCDEFXYZ";
inline constexpr char kSharedKey[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+/=";

// The folder of keelbase-host, start-host, Brantock.so and Tidewire.so.
inline std::string KeelbaseFolder() {
    return std::filesystem::path(ZEL_PATH_keelbase_host).parent_path().string();
}

// Names the platform's install folder in the machine's registry.
inline ::testing::AssertionResult RegisterKeelbase() {
    std::string output;
    if (RunProgram(ZEL_PATH_reg,
                   {"add", "HKLM\\Software\\Quillon\\Keelbase", "/v", "Install Dir", "/t", "REG_SZ",
                    "/d", KeelbaseFolder() + "/", "/f"},
                   &output) != 0) {
        return ::testing::AssertionFailure() << output;
    }
    return ::testing::AssertionSuccess();
}

// A host configuration in which Ordlane.so is loaded by the first show request.
inline std::string OrdlaneHostConfig() {
    return "<Application appcode='KeelbaseHost'><Modules>"
           "<Module name='Ordlane' binary_file='Ordlane.so' binary_path='" +
           std::filesystem::path(ZEL_PATH_Ordlane).parent_path().string() +
           "' start_type='ondemand'>"
           "<Subscription name='zel.message.show' trigger_load='true'/>"
           "</Module></Modules></Application>";
}

// Seeds the service platform of the current machine: the policy (a file written by the caller), the
// application context, the application information naming the simulated message web service, and
// the token table (written here, beside the policy).
inline ::testing::AssertionResult SeedPlatform(const std::string& policyFile) {
    const auto marl = [](const std::vector<std::string>& args) {
        std::string output;
        return RunProgram(ZEL_PATH_marl, args, &output) == 0 ? std::string() : args[0] + output;
    };
    const std::string tokens = std::filesystem::path(policyFile).parent_path() / "tokens.json";
    std::ofstream(tokens, std::ios::trunc)
        << R"({"appkey":")" << kAppKey << R"(","sharedkey":")" << kSharedKey
        << R"(","tokens":[["X-Zel-Token","tok-1"]]})";
    // The token table holds the keys: the test's alone, whatever its umask.
    std::filesystem::permissions(tokens, std::filesystem::perms(0600));
    const std::string app = helper::ToUTF8(Messaging::Constants::kMessagingApplicationId);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"register", ZEL_PATH_Marl},
             {"policy", "set", app, policyFile},
             {"context", "set", "product-app", R"({"os":"linux","lang":"en"})"},
             {"appinfo", "set", "device-42",
              "Marl_Farrow_Messaging_V3=https://messages.zel.test/zel/v3/"},
             {"tokens", "set", tokens}}) {
        if (std::string failure = marl(args); !failure.empty()) {
            return ::testing::AssertionFailure() << failure;
        }
    }
    return ::testing::AssertionSuccess();
}

// The module host service of the current machine run as a child of the test, so that its exit
// status can be read (start-host runs it detached): its standard error goes to `log`.
class HostProcess {
public:
    HostProcess(const std::string& config, const std::string& ready, const std::string& log)
        : ready_(ready), log_(log) {
        std::filesystem::remove(ready);
        process_ = std::make_unique<ForkedProcess>([config, ready, log](ForkedProcess&) {
            FILE* err = std::freopen(log.c_str(), "a", stderr);
            (void)err;
            ::execl(ZEL_PATH_keelbase_host, ZEL_PATH_keelbase_host, "--config", config.c_str(),
                    "--ready-file", ready.c_str(), static_cast<char*>(nullptr));
            return 127;
        });
    }
    // Killed if it still runs.
    ~HostProcess() = default;
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Waits (at most half a minute) until it wrote its ready file; false when it ended first.
    bool WaitUntilReady() {
        for (int i = 0; i < 600 && !std::filesystem::exists(ready_); ++i) {
            if (process_->Poll().has_value()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::filesystem::exists(ready_);
    }
    // Waits up to a minute for it to end: its exit status, or -1 when a signal ended it or it
    // still ran (it is then killed).
    int WaitForEnd() {
        for (int i = 0; i < 1200; ++i) {
            if (const auto code = process_->Poll()) {
                return *code;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        process_->Kill();
        process_->Join();
        return -1;
    }
    // Asks it to end as start-host stop does (SIGTERM: its modules stop first) and waits.
    int Stop() {
        if (const auto code = process_->Poll()) {
            return *code;  // ended already (its pid may be another's by now)
        }
        ::kill(process_->pid(), SIGTERM);
        return WaitForEnd();
    }
    std::string Log() const {
        std::ifstream in(log_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::string ready_;
    std::string log_;
    std::unique_ptr<ForkedProcess> process_;
};

}  // namespace zeltest::hosted
