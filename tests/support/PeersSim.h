// Test helper: the platform peers simulator (zel-peers-sim) as a child process on the bus of the
// test's machine (ZEL_MACHINE_ROOT, whose bus daemon the test started). The scenario is written
// into a folder of the test, the simulator's record file lies beside it, and commands go over
// its standard input, one reply line each.
//
//   zeltest::PeersSim sim(ZEL_PATH_zel_peers_sim, root(), R"({"answers": [...]})");
//   ASSERT_TRUE(sim.ready()) << sim.error();
//   EXPECT_EQ(sim.Command("set locked false"), "ok published SystemMonitor.UserSession.Unlock");
//   auto request = sim.WaitForRecord([](const auto& r) { return r.name == "zel.message.show"; });
#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProgram.h"

namespace zeltest {

// One line of the simulator's record: a message it received, with the bus's stamp.
struct PeerRecord {
    std::string name;
    std::string sender;
    std::string payload;
    std::string origin;
    uint32_t uid = 0;
    uint32_t pid = 0;
    uint32_t session = 0;
    bool replyRequested = false;
};

class PeersSim {
public:
    // Writes <folder>/<tag>.scenario.json and starts the program with it and
    // --record <folder>/<tag>.record.jsonl; `extra` follows (for instance {"--user", "nobody"}).
    PeersSim(const std::string& program, const std::string& folder, const std::string& scenario,
             std::vector<std::string> extra = {}, const std::string& tag = "peers")
        : recordPath_(folder + "/" + tag + ".record.jsonl") {
        const std::string scenarioPath = folder + "/" + tag + ".scenario.json";
        std::ofstream(scenarioPath) << scenario;
        // Whatever the test's umask: the scenario is the test's, others only read it.
        std::filesystem::permissions(scenarioPath, std::filesystem::perms(0644));
        std::vector<std::string> args = {"--scenario", scenarioPath, "--record", recordPath_};
        args.insert(args.end(), extra.begin(), extra.end());
        child_ = std::make_unique<ChildProgram>(program, args);
        std::istringstream line(child_->ReadLine());
        std::string word;
        line >> word;
        if (word == "ready") {
            line >> uniqueName_ >> pid_;
        } else {
            error_ = line.str();
        }
    }

    bool ready() const { return !uniqueName_.empty(); }
    // The first line the simulator printed when it did not become ready.
    const std::string& error() const { return error_; }
    const std::string& uniqueName() const { return uniqueName_; }
    uint32_t pid() const { return pid_; }
    const std::string& recordPath() const { return recordPath_; }

    // Sends one command and returns its reply line.
    std::string Command(const std::string& line) {
        if (!child_->Send(line)) {
            return "<closed>";
        }
        return child_->ReadLine();
    }

    // Everything recorded so far, in order.
    std::vector<PeerRecord> Records() const {
        std::vector<PeerRecord> records;
        std::ifstream in(recordPath_);
        std::string line;
        while (std::getline(in, line)) {
            rapidjson::Document json;
            if (json.Parse(line.c_str()).HasParseError() || !json.IsObject()) {
                continue;  // a line still being written
            }
            PeerRecord record;
            const auto text = [&](const char* key) {
                return json.HasMember(key) && json[key].IsString()
                           ? std::string(json[key].GetString(), json[key].GetStringLength())
                           : std::string();
            };
            const auto number = [&](const char* key) {
                return json.HasMember(key) && json[key].IsUint() ? json[key].GetUint() : 0u;
            };
            record.name = text("name");
            record.sender = text("sender");
            record.payload = text("payload");
            record.origin = text("origin");
            record.uid = number("uid");
            record.pid = number("pid");
            record.session = number("session");
            record.replyRequested = json.HasMember("replyRequested") &&
                                    json["replyRequested"].IsBool() &&
                                    json["replyRequested"].GetBool();
            records.push_back(std::move(record));
        }
        return records;
    }

    // Waits until `count` records match; the matching records (fewer when the limit passed).
    std::vector<PeerRecord> WaitForRecords(
        const std::function<bool(const PeerRecord&)>& match, size_t count = 1,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::vector<PeerRecord> found;
            for (auto& record : Records()) {
                if (match(record)) {
                    found.push_back(std::move(record));
                }
            }
            if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) {
                return found;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::optional<PeerRecord> WaitForRecord(
        const std::function<bool(const PeerRecord&)>& match,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        auto found = WaitForRecords(match, 1, limit);
        return found.empty() ? std::nullopt : std::optional<PeerRecord>(found.front());
    }

private:
    std::string recordPath_;
    std::unique_ptr<ChildProgram> child_;
    std::string uniqueName_;
    uint32_t pid_ = 0;
    std::string error_;
};

}  // namespace zeltest
