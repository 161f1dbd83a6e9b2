// The report's measurements on the real machine, against what outside tools read at the same
// time, and the whole report sent through the service platform's server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "diagnostics/names/ZelConstants.h"
#include "userenv/CUserEnvInfoGatherer.h"
#include "userenv/testing/FakePerfAPI.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/time/testing/FakeClock.h"
#include "foundation/com/UniqueBstr.h"
#include "messaging/json/JSONFormatter.h"
#include "support/ChildProgram.h"
#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"

namespace {

using ZelCommon::UserEnv::CPerfMonitor;

constexpr ULONGLONG kMB = 1048576;

// A clock whose one-second sampling gap lasts a fifth of a second for real: the rates need
// real time to pass, the tests need not wait the full second.
std::shared_ptr<Ambertide::testing::FakeClock> ShortSleepClock() {
    auto clock = Ambertide::testing::FakeClock::AdvancingOnWait();
    clock->onWait = [](const Ambertide::testing::FakeClock::Wait& wait) {
        ::Sleep(static_cast<DWORD>(wait.milliseconds / 5));
    };
    return clock;
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

TEST(RealMachineTest, PhysicalMemoryAgreesWithFree) {
    std::string output;
    ASSERT_EQ(0, zeltest::RunProgram("free", {"-b"}, &output));
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    ASSERT_TRUE(GlobalMemoryStatusEx(&status));
    std::istringstream lines(output);
    std::string header, mem;
    std::getline(lines, header);
    std::getline(lines, mem);
    const auto words = Words(mem);  // Mem: total used free shared buff/cache available
    ASSERT_GE(words.size(), 7u);
    EXPECT_EQ(std::stoull(words[1]) / kMB, status.ullTotalPhys / kMB);
    const double available = static_cast<double>(std::stoull(words[6]));
    EXPECT_NEAR(available, static_cast<double>(status.ullAvailPhys), available * 0.05);
}

class RealDrivesTest : public zeltest::MachineTest {};

TEST_F(RealDrivesTest, DriveSizesAgreeWithStat) {
    ZelCommon::UserEnv::Memory memory;
    DWORD sub = 0;
    ASSERT_EQ(0u, memory.GetDriveInfo(sub));
    ASSERT_EQ(1u, memory.drives.size());
    EXPECT_EQ(u"C:", memory.drives[0].name);
    std::string output;
    ASSERT_EQ(0, zeltest::RunProgram("stat", {"-f", "-c", "%b %f %S", root()}, &output));
    const auto words = Words(output);
    ASSERT_EQ(3u, words.size());
    const ULONGLONG unit = std::stoull(words[2]);
    EXPECT_EQ(std::stoull(words[0]) * unit / kMB, memory.drives[0].totalMB);
    const double free = static_cast<double>(std::stoull(words[1]) * unit / kMB);
    EXPECT_NEAR(free, static_cast<double>(memory.drives[0].freeMB), 16.0);
}

// Only fixed drives that are ready are reported: other types are logged as skipped, a fixed
// drive without its medium is passed over quietly.
TEST_F(RealDrivesTest, OnlyFixedDrivesThatAreReadyAreReported) {
    std::filesystem::create_directories(root() + "/usb");
    std::filesystem::create_directories(root() + "/data");
    std::filesystem::create_directories(root() + "/machine");
    std::ofstream(root() + "/machine/drives.ini")
        << "[C:]\nPath=" << root() << "\nType=fixed\n"
        << "[D:]\nPath=" << root() << "/no-disc\nType=cdrom\n"
        << "[E:]\nPath=" << root() << "/usb\nType=removable\n"
        << "[F:]\nPath=" << root() << "/gone\nType=fixed\n"
        << "[G:]\nPath=" << root() << "/data\nType=fixed\n"
        << "[H:]\nPath=" << root() << "/data\nType=remote\n";
    const struct {
        const char16_t* name;
        bool reported;
        bool loggedAsSkipped;
    } drives[] = {
        {u"C:", true, false}, {u"D:", false, true},
        {u"E:", false, true}, {u"F:", false, false},  // fixed but not ready
        {u"G:", true, false}, {u"H:", false, true},
    };
    ETWLogging::testing::LogCapture log;
    ZelCommon::UserEnv::Memory memory;
    DWORD sub = 0;
    ASSERT_EQ(0u, memory.GetDriveInfo(sub));
    EXPECT_EQ(0u, sub);
    std::vector<std::u16string> reported;
    for (const auto& drive : memory.drives) {
        reported.push_back(drive.name);
        EXPECT_GT(drive.totalMB, 0u);
    }
    std::vector<std::u16string> expected;
    for (const auto& d : drives) {
        if (d.reported) {
            expected.push_back(d.name);
        }
        EXPECT_EQ(d.loggedAsSkipped,
                  log.Contains(ETWLogging::LevelNormal,
                               u"Removable disk skipped " + std::u16string(d.name)))
            << Narrow(d.name);
    }
    EXPECT_EQ(expected, reported);
}

class RealCountersTest : public ::testing::Test {
protected:
    CPerfMonitor monitor{ZelCommon::UserEnv::MakePerfAPI(), ShortSleepClock()};
    DWORD sub = 0;
};

TEST_F(RealCountersTest, OneCoreValuePerProcessorLine) {
    ASSERT_EQ(0u, monitor.Init(sub));
    std::vector<std::u16string> cores;
    LONGLONG total = -1;
    ASSERT_EQ(0u, monitor.GetCoreWiseUsage(cores, total, sub));
    std::ifstream stat("/proc/stat");
    size_t lines = 0;
    for (std::string line; std::getline(stat, line);) {
        lines += line.size() > 3 && line.compare(0, 3, "cpu") == 0 && line[3] != ' ';
    }
    EXPECT_EQ(lines, cores.size());
    for (const std::u16string& core : cores) {
        const int value = std::stoi(Narrow(core));
        EXPECT_GE(value, 0);
        EXPECT_LE(value, 100);
    }
    EXPECT_GE(total, 0);
    EXPECT_LE(total, 100);
}

TEST_F(RealCountersTest, AProcessHolding256MegabytesIsAmongTheLargest) {
    zeltest::ChildProgram hog(ZEL_PATH_zel_envreport_hog, {"memory", "256"});
    // Touching 256 MB takes long on a loaded machine: the wait ends as soon as it is done.
    ASSERT_EQ("ready", hog.ReadLine(std::chrono::seconds(100)));
    ASSERT_EQ(0u, monitor.Init(sub));
    // The machine's processes by resident size, largest first: "rss pid name" rows.
    const auto processes = [] {
        std::string ps;
        EXPECT_EQ(0, zeltest::RunProgram("ps", {"-eo", "rss,pid,comm", "--sort=-rss"}, &ps));
        std::vector<std::vector<std::string>> rows;
        std::istringstream lines(ps);
        std::string row;
        std::getline(lines, row);
        while (std::getline(lines, row)) {
            if (auto words = Words(row); words.size() >= 3) {
                rows.push_back(std::move(words));
            }
        }
        return rows;
    };
    const auto before = processes();
    std::vector<std::u16string> names;
    ASSERT_EQ(0u, monitor.GetTopMemUseProcesses(100000, {}, names, sub));
    const auto after = processes();
    ASSERT_FALSE(names.empty());
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    // On a shared machine others may hold more: the hog comes after those ps finds larger
    // than 200 MB at most, with a margin for processes that grow meanwhile.
    const size_t larger = std::count_if(before.begin(), before.end(), [](const auto& words) {
        return std::stoull(words[0]) > 200 * 1024;
    });
    const auto found = std::find(names.begin(), names.end(), u"zel-envreport-hog");
    ASSERT_NE(names.end(), found);
    EXPECT_LE(static_cast<size_t>(found - names.begin()), larger + 5);
    // The largest is among ours when it was the largest before and after the monitor looked
    // (others start and end meanwhile: a compiler's run beside the tests may be the largest and
    // gone a moment later). The monitor names a process by its program file, as ps's name may
    // not (a program started through a link, a name the process set): ps's first 15 characters
    // of its name only when the file cannot be read.
    if (before.front()[1] == after.front()[1]) {
        std::error_code error;
        const auto program =
            std::filesystem::read_symlink("/proc/" + after.front()[1] + "/exe", error);
        std::string name = error ? after.front()[2] : program.filename().string();
        constexpr std::string_view kDeleted = " (deleted)";
        if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) {
            name.resize(name.size() - kDeleted.size());
        }
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::u16string& n) {
            return Narrow(n).compare(0, name.size(), name) == 0;
        })) << name;
    }
}

TEST_F(RealCountersTest, ASpinningProcessIsBusyUntilItsNameIsExcluded) {
    zeltest::ChildProgram hog(ZEL_PATH_zel_envreport_hog, {"spin"});
    ASSERT_EQ("ready", hog.ReadLine());
    ASSERT_EQ(0u, monitor.Init(sub));
    std::vector<std::u16string> names;
    // Every process, busiest first: the machine may be busy with others too.
    ASSERT_EQ(0u, monitor.GetTopCPUUseProcesses(100000, {}, names, sub));
    const auto found = std::find(names.begin(), names.end(), u"zel-envreport-hog");
    ASSERT_NE(names.end(), found);
    EXPECT_LT(found - names.begin(), 40);
    ASSERT_EQ(0u, monitor.GetTopCPUUseProcesses(100000, {u"zel-envreport-hog"}, names, sub));
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), u"zel-envreport-hog"));
}

// The report's objects with the real monitor, walker and detection, and a short sampling gap.
class ShortSamplingObjects : public Messaging::UserEnv::UserEnvObjects {
public:
    std::shared_ptr<CPerfMonitor> CreatePerfMonitor() override {
        return std::make_shared<CPerfMonitor>(ZelCommon::UserEnv::MakePerfAPI(), ShortSleepClock());
    }
};

class ReportEndToEndTest : public zeltest::MachineTest {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(ReportEndToEndTest, TheReportReachesTheServicePlatformsOutbox) {
    ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_marl, {"register", ZEL_PATH_Marl}));
    ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_regsvr, {"/s", ZEL_PATH_WmiServer}));
    const std::string policy = root() + "/policy.json";
    std::ofstream(policy) << R"({"policy_general_settings":{"UserEnvInfo_AttributesMask":"131069",)"
                          << R"("UserEnvInfo_ProcessExcludeFilter":"nothing,here"}})";
    const std::string app(std::begin(Messaging::Constants::kMessagingApplicationId),
                          std::end(Messaging::Constants::kMessagingApplicationId) - 1);
    ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_marl, {"policy", "set", app, policy}));
    ASSERT_EQ(0, zeltest::RunProgram(
                     ZEL_PATH_marl, {"context", "set", "app-1",
                                     R"({"installed_date":"2023-04-30","eula_accept_date":"x"})"}));

    auto client = Ostrand::MarlClientAPI::Create();
    ASSERT_EQ(S_OK, client->Initialize());
    Messaging::UserEnv::CUserEnvInfoGatherer gatherer(std::make_shared<ShortSamplingObjects>());
    DWORD sub = 0;
    gatherer.Reset();
    ASSERT_EQ(0u, gatherer.GatherUserEnvInfo(client, u"app-1", sub));
    std::u16string report;
    ASSERT_EQ(0u, gatherer.GetUserEnvInfoJson(report));
    auto event =
        Ambertide::com::UniqueBstr::FromText(Messaging::UserEnv::BuildUserEnvEvent(report));
    ASSERT_EQ(S_OK, client->ReportEvent(event.Get()));

    std::string outbox;
    ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_marl, {"outbox"}, &outbox));
    ASSERT_NE(std::string::npos, outbox.find("genappevent"));
    Quillon::JSONFormatter document, inner, data, parsed;
    // The outbox line that holds the event (the document starts at its first brace).
    std::istringstream lines(outbox);
    std::string line;
    while (std::getline(lines, line) && line.find("genappevent") == std::string::npos) {
    }
    const std::string json = line.substr(line.find('{'), line.rfind('}') - line.find('{') + 1);
    ASSERT_TRUE(document.Parse(std::u16string(json.begin(), json.end()))) << outbox;
    ASSERT_TRUE(document.GetObject(u"event", inner));
    ASSERT_TRUE(inner.GetObject(u"event_data", data));
    std::u16string text;
    ASSERT_TRUE(data.GetString(u"UserEnv", text));
    EXPECT_EQ(report, text);
    ASSERT_TRUE(parsed.Parse(text));
    for (const char16_t* member :
         {u"Total_RAM_Memory_InMB", u"Available_RAM_Memory_InMB", u"ClientDateTime",
          u"TotalCPUUsage%", u"installed_dt", u"eula_accepted_dt", u"GraphicalMemory_InMB"}) {
        std::u16string value;
        EXPECT_TRUE(parsed.GetString(member, value)) << Narrow(member);
    }
    std::vector<Quillon::JSONFormatter> drives;
    ASSERT_TRUE(parsed.GetObjectArray(u"PartitionWiseMemory", drives));
    ASSERT_EQ(1u, drives.size());
    std::vector<std::u16string> cores;
    EXPECT_TRUE(parsed.GetStringArray(u"CoreWiseUsage%", cores));
    EXPECT_FALSE(cores.empty());
}

}  // namespace
