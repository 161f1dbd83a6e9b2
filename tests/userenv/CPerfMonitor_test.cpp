// The performance monitor against a scripted PDH: every failing step with its sub-status, the
// top lists, and the localised paths through the real counters on a fixture /proc tree.
#include <gtest/gtest.h>

#include "userenv/CPerfMonitor.h"
#include "userenv/testing/FakePerfAPI.h"
#include "foundation/time/testing/FakeClock.h"
#include "support/PerfTreeFixture.h"

namespace {

using Ambertide::testing::FakeClock;
using ZelCommon::UserEnv::CPerfMonitor;
using ZelCommon::UserEnv::testing::FakePerfAPI;

// The three English counter paths. A clean Init adds them to the query in this order, as checked
// further down. They are also the presets that stay in place when the machine's localised counter
// names cannot be read.
constexpr const char16_t* kProcessors = u"\\Processor(*)\\% Processor Time";
constexpr const char16_t* kProcessTime = u"\\Process(*)\\% Processor Time";
constexpr const char16_t* kWorkingSet = u"\\Process(*)\\Working Set";

// Each case builds a fresh Monitor, so scripted failures and recorded sleeps never carry over. The
// monitor shares the api and clock pointers, so the test can script the API and read the clock's
// sleeps after construction. api and clock are declared before monitor, so both are initialised
// before the monitor is built from them.
struct Monitor {
    std::shared_ptr<FakePerfAPI> api = std::make_shared<FakePerfAPI>();
    std::shared_ptr<FakeClock> clock = FakeClock::AdvancingOnWait();
    CPerfMonitor monitor{api, clock};
};

// Picks which public call a FailureCase drives.
enum class Step { CoreWise, TopCpu, TopMemory };

struct FailureCase {
    const char* name;
    // Keys are the fake API's step names, in the forms the cases use. Values are the statuses
    // those steps return.
    std::map<std::string, LONG> failures;
    Step step;
    DWORD result;
    DWORD subStatus;  // 0: unchanged
};

// In every case the scripted PDH status comes back unchanged as the result. Only the sub-status
// tells the steps apart: 2313 for path validation, 2207 for either sample, and 2208 for both the
// array size query and the array read. The two top lists report the same codes as the core-wise
// call.
TEST(CPerfMonitorTest, EachFailingStepReportsItsSubStatus) {
    const LONG bad = PDH_CSTATUS_NO_OBJECT;
    // PDH statuses are negative LONGs. Casting to DWORD keeps the bit pattern, so the value can be
    // compared with the DWORD result.
    const DWORD b = static_cast<DWORD>(bad);
    const FailureCase cases[] = {
        {"validate", {{"ValidatePath", bad}}, Step::CoreWise, b, 2313},
        {"first sample", {{"CollectQueryData#2", bad}}, Step::CoreWise, b, 2207},
        {"second sample", {{"CollectQueryData#3", bad}}, Step::CoreWise, b, 2207},
        {"size query", {{"ArraySize", bad}}, Step::CoreWise, b, 2208},
        {"read", {{"ArrayRead", bad}}, Step::CoreWise, b, 2208},
        {"top cpu second sample", {{"CollectQueryData#3", bad}}, Step::TopCpu, b, 2207},
        {"top memory read", {{"ArrayRead", bad}}, Step::TopMemory, b, 2208},
        {"top memory validate", {{"ValidatePath", bad}}, Step::TopMemory, b, 2313},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Monitor m;
        DWORD sub = 0;
        // Init runs before the failures are installed, so only the call under test meets them.
        ASSERT_EQ(0u, m.monitor.Init(sub));
        m.api->failures = c.failures;
        std::vector<std::u16string> list;
        LONGLONG total = 0;
        DWORD result = 0;
        switch (c.step) {
            case Step::CoreWise:
                result = m.monitor.GetCoreWiseUsage(list, total, sub);
                break;
            case Step::TopCpu:
                // The top lists are asked for five names with nothing excluded. Only result and
                // sub are checked here.
                result = m.monitor.GetTopCPUUseProcesses(5, {}, list, sub);
                break;
            case Step::TopMemory:
                result = m.monitor.GetTopMemUseProcesses(5, {}, list, sub);
                break;
        }
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.subStatus, sub);
    }
}

TEST(CPerfMonitorTest, InitFailuresAndTheLastFailingSubStatus) {
    {
        Monitor m;
        // A failing OpenQuery is the one Init failure checked here that returns the step's own
        // status, with sub-status 2206.
        m.api->failures = {{"OpenQuery", PDH_INVALID_ARGUMENT}};
        DWORD sub = 0;
        EXPECT_EQ(static_cast<DWORD>(PDH_INVALID_ARGUMENT), m.monitor.Init(sub));
        EXPECT_EQ(2206u, sub);
    }
    {
        // Failed name lookups and paths do not fail Init; the last failing step's code stays.
        Monitor m;
        m.api->failures = {{"LookupPerfNameByIndex", PDH_INVALID_ARGUMENT},
                           {"MakeCounterPath", PDH_INVALID_ARGUMENT},
                           {"CollectQueryData", PDH_NO_DATA}};
        DWORD sub = 0;
        // Init still returns the collection's PDH_NO_DATA. The sub-status, however, is 2312 rather
        // than a code of the collection step.
        EXPECT_EQ(static_cast<DWORD>(PDH_NO_DATA), m.monitor.Init(sub));
        EXPECT_EQ(2312u, sub);
        EXPECT_EQ(kProcessors, m.monitor.ProcessorTimePath());  // the English preset stays
    }
    // Failing either registry step leaves Init successful but sets the sub-status to 2310. The
    // stream message names the step that failed.
    for (const char* step : {"Registry", "Registry#2"}) {
        Monitor m;
        m.api->failures = {{step, ERROR_FILE_NOT_FOUND}};
        DWORD sub = 0;
        EXPECT_EQ(0u, m.monitor.Init(sub));
        EXPECT_EQ(2310u, sub) << step;
    }
    {
        Monitor m;
        DWORD sub = 0;
        ASSERT_EQ(0u, m.monitor.Init(sub));
        EXPECT_EQ(0u, sub);
        EXPECT_EQ((std::vector<std::u16string>{kProcessors, kProcessTime, kWorkingSet}),
                  m.api->added);
        std::u16string value;
        // Even after a clean Init, GetUsage against this fake reports PDH_INVALID_HANDLE with
        // sub-status 2208.
        EXPECT_EQ(static_cast<DWORD>(PDH_INVALID_HANDLE), m.monitor.GetUsage(value, sub));
        EXPECT_EQ(2208u, sub);
    }
}

TEST(CPerfMonitorTest, CoreWiseUsageSamplesASecondApart) {
    Monitor m;
    // Instances "0" and "1" become per-core strings in array order, and "_Total" goes into total
    // instead of the list. Trace: 12 and 40 give {"12","40"}, and 26 gives total = 26.
    m.api->items[kProcessors] = {{u"0", 12}, {u"1", 40}, {u"_Total", 26}};
    DWORD sub = 0;
    ASSERT_EQ(0u, m.monitor.Init(sub));
    std::vector<std::u16string> cores;
    LONGLONG total = 0;
    ASSERT_EQ(0u, m.monitor.GetCoreWiseUsage(cores, total, sub));
    EXPECT_EQ((std::vector<std::u16string>{u"12", u"40"}), cores);
    EXPECT_EQ(26, total);
    // Exactly one wait of 1000 ms happens between the two samples. The advancing clock records it.
    EXPECT_EQ(std::vector<DWORD>{1000}, m.clock->Sleeps());
    // Without "_Total" the total stays what it was.
    m.api->items[kProcessors] = {{u"0", 5}};
    // total is reset to 0 before the call, so the check below proves the call leaves total
    // untouched when no "_Total" instance is present.
    total = 0;
    cores.clear();
    ASSERT_EQ(0u, m.monitor.GetCoreWiseUsage(cores, total, sub));
    EXPECT_EQ(0, total);
}

struct TopCase {
    const char* name;
    INT32 length;
    std::vector<std::u16string> exclude;
    std::vector<std::u16string> expected;
};

TEST(CPerfMonitorTest, TopListsAreSortedFilteredAndCut) {
    // Ties at 50, a duplicate "chrome", a case variant "Chrome" and an oversized "_Total" test the
    // sort, the filter and the cut. Trace: "_Total" is dropped despite 999. Sorting by value gives
    // chrome 90, Chrome 70, chrome 50, editor 50, shell 10. Excluding "chrome" removes both
    // lowercase entries but keeps "Chrome", so matching is exact and case-sensitive. A length of 0
    // or -1 yields an empty list.
    const FakePerfAPI::Items processes = {{u"chrome", 50}, {u"Chrome", 70}, {u"_Total", 999},
                                          {u"editor", 50}, {u"chrome", 90}, {u"shell", 10}};
    const TopCase cases[] = {
        {"all", 10, {}, {u"chrome", u"Chrome", u"chrome", u"editor", u"shell"}},
        {"exact names", 5, {u"chrome"}, {u"Chrome", u"editor", u"shell"}},
        {"cut", 2, {}, {u"chrome", u"Chrome"}},
        {"zero", 0, {}, {}},
        {"negative", -1, {}, {}},
    };
    for (const TopCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool byCpu : {true, false}) {
            Monitor m;
            m.api->items[byCpu ? kProcessTime : kWorkingSet] = processes;
            DWORD sub = 0;
            ASSERT_EQ(0u, m.monitor.Init(sub));
            // The list starts with "stale", to show the call replaces its contents rather than
            // appending to them.
            std::vector<std::u16string> names = {u"stale"};
            ASSERT_EQ(0u, byCpu ? m.monitor.GetTopCPUUseProcesses(c.length, c.exclude, names, sub)
                                : m.monitor.GetTopMemUseProcesses(c.length, c.exclude, names, sub));
            // Equal values keep the array's order.
            EXPECT_EQ(c.expected, names);
            // Only the CPU list waits 1000 ms between two samples. The memory list reads the
            // working set without waiting.
            EXPECT_EQ(byCpu ? std::vector<DWORD>{1000} : std::vector<DWORD>{}, m.clock->Sleeps());
        }
    }
}

// The real counters on a fixture tree, on an English and a German machine.
class LocalisedMonitorTest : public perftest::PerfTreeTest {};

// A PerfAPI whose QueryPerformanceValue always returns ERROR_ACCESS_DENIED, so the counter name
// table can never be read. Every other member is inherited unchanged.
class NoCounterNames : public ZelCommon::UserEnv::PerfAPI {
public:
    LSTATUS QueryPerformanceValue(const std::u16string&, BYTE*, DWORD*) override {
        return ERROR_ACCESS_DENIED;
    }
};

TEST_F(LocalisedMonitorTest, PathsCarryTheMachinesNamesAndFailWithoutThem) {
    // The fixture tree holds one aggregate cpu line, one core cpu0 and a single process named
    // worker.
    Write("stat", "cpu  1 0 1 8 0 0 0 0\ncpu0 1 0 1 8 0 0 0 0\n");
    Process(10, "worker", 1, 1, 10, "/usr/bin/worker");
    auto clock = FakeClock::AdvancingOnWait();
    // Each wait moves the fixture tree's time forward by the same number of milliseconds, so the
    // real counters see time pass between samples.
    clock->onWait = [this](const FakeClock::Wait& wait) { Advance(wait.milliseconds); };
    for (const char* language : {"0409", "0407"}) {
        SetLanguage(language);
        const bool german = std::string(language) == "0407";
        {
            CPerfMonitor monitor(ZelCommon::UserEnv::MakePerfAPI(), clock);
            DWORD sub = 0;
            ASSERT_EQ(0u, monitor.Init(sub));
            EXPECT_EQ(german ? u"\\Prozessor(*)\\Prozessorzeit (%)" : kProcessors,
                      monitor.ProcessorTimePath());
            EXPECT_EQ(german ? u"\\Prozess(*)\\Arbeitsseiten" : kWorkingSet,
                      monitor.WorkingSetPath());
            std::vector<std::u16string> names;
            EXPECT_EQ(0u, monitor.GetTopMemUseProcesses(5, {}, names, sub));
            EXPECT_EQ(std::vector<std::u16string>{u"worker"}, names);
        }
        {
            // Without "Counter 009" the names stay empty, the paths cannot be made from them
            // (2312, the last failing step) and the English presets stay: valid only on an
            // English machine. On the German one no counter could be added, so the first
            // sample fails too.
            CPerfMonitor monitor(std::make_shared<NoCounterNames>(), clock);
            DWORD sub = 0;
            EXPECT_EQ(german ? static_cast<DWORD>(PDH_NO_DATA) : 0u, monitor.Init(sub));
            EXPECT_EQ(2312u, sub);
            EXPECT_EQ(kProcessors, monitor.ProcessorTimePath());
            std::vector<std::u16string> cores;
            LONGLONG total = 0;
            // On the German machine the English preset path fails validation, with
            // PDH_CSTATUS_NO_OBJECT and sub-status 2313. On the English machine the one core from
            // cpu0 is read.
            const DWORD result = monitor.GetCoreWiseUsage(cores, total, sub);
            if (german) {
                EXPECT_EQ(static_cast<DWORD>(PDH_CSTATUS_NO_OBJECT), result);
                EXPECT_EQ(2313u, sub);
            } else {
                EXPECT_EQ(0u, result);
                EXPECT_EQ(1u, cores.size());
            }
        }
    }
}

}  // namespace
