// PDH over a fixture /proc tree: processor and process counters, paths in the machine's
// language, the registry's counter names.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/PerfTreeFixture.h"
#include "pdh.h"
#include "windows.h"

namespace {

using perftest::PerfTreeTest;

// One item of a formatted counter array: its instance name, its CStatus, and its value widened to
// double whatever format was asked for.
struct Value {
    std::u16string name;
    DWORD status;
    double value;
};

// Reads a wildcard counter with the size query first, as callers do.
std::vector<Value> ReadArray(PDH_HCOUNTER counter, DWORD format = PDH_FMT_DOUBLE) {
    // With a zero size and no buffer, the first call must answer PDH_MORE_DATA and set size to the
    // bytes needed. The buffer is that many bytes rather than count items, and the szName pointers
    // are read while it is alive.
    DWORD size = 0, count = 0;
    EXPECT_EQ(PDH_MORE_DATA, PdhGetFormattedCounterArrayW(counter, format, &size, &count, nullptr));
    std::vector<unsigned char> buffer(size);
    auto* items = reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.data());
    EXPECT_EQ(ERROR_SUCCESS, PdhGetFormattedCounterArrayW(counter, format, &size, &count, items));
    std::vector<Value> values;
    for (DWORD i = 0; i < count; ++i) {
        // Masking keeps only the value type, so modifiers still pick the right union member:
        // PDH_FMT_DOUBLE | PDH_FMT_NOCAP100 reads doubleValue.
        const DWORD kind = format & (PDH_FMT_DOUBLE | PDH_FMT_LARGE | PDH_FMT_LONG);
        double v = kind == PDH_FMT_DOUBLE  ? items[i].FmtValue.doubleValue
                   : kind == PDH_FMT_LARGE ? static_cast<double>(items[i].FmtValue.largeValue)
                                           : items[i].FmtValue.longValue;
        values.push_back({items[i].szName, items[i].FmtValue.CStatus, v});
    }
    return values;
}

// One query per test. The first Add opens it, and TearDown closes it before the fixture's own
// teardown. A test that never calls Add leaves query_ null and closes nothing.
class PdhTest : public PerfTreeTest {
protected:
    void TearDown() override {
        if (query_ != nullptr) {
            EXPECT_EQ(ERROR_SUCCESS, PdhCloseQuery(query_));
        }
        PerfTreeTest::TearDown();
    }
    PDH_HCOUNTER Add(const char16_t* path) {
        if (query_ == nullptr) {
            EXPECT_EQ(ERROR_SUCCESS, PdhOpenQueryW(nullptr, 0, &query_));
        }
        PDH_HCOUNTER counter = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, PdhAddCounterW(query_, path, 0, &counter));
        return counter;
    }
    PDH_HQUERY query_ = nullptr;
};

// The CStatus of a rate counter that lacks two samples of its instance.
constexpr DWORD kInvalid = static_cast<DWORD>(PDH_CSTATUS_INVALID_DATA);

TEST_F(PdhTest, ProcessorTimeIsTheBusyShareBetweenTheLastTwoSamples) {
    // user nice system idle iowait irq softirq steal
    Write("stat",
          "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 50 0 50 300 100 0 0 0 0 0\n"
          "cpu1 50 0 50 400 0 0 0 0 0 0\nintr 5\n");
    // The wildcard gives one item per CPU plus _Total.
    PDH_HCOUNTER counter = Add(u"\\Processor(*)\\% Processor Time");
    ASSERT_EQ(ERROR_SUCCESS, PdhCollectQueryData(query_));
    // One sample: the rate is not known yet.
    for (const Value& v : ReadArray(counter)) {
        EXPECT_EQ(kInvalid, v.status) << std::string(v.name.begin(), v.name.end());
    }
    // cpu0: 50 busy of 200 (iowait counts as idle); cpu1: 150 busy of 200.
    Write("stat",
          "cpu  300 0 100 850 150 0 0 0 0 0\ncpu0 100 0 50 400 150 0 0 0 0 0\n"
          "cpu1 200 0 50 450 0 0 0 0 0 0\n");
    // The fixture's clock moves one second between the two collections.
    Advance(1000);
    ASSERT_EQ(ERROR_SUCCESS, PdhCollectQueryData(query_));
    auto values = ReadArray(counter);
    // The items come back as the two CPUs in order, then _Total last.
    ASSERT_EQ(3u, values.size());
    EXPECT_EQ(u"0", values[0].name);
    EXPECT_DOUBLE_EQ(25.0, values[0].value);
    EXPECT_EQ(u"1", values[1].name);
    EXPECT_DOUBLE_EQ(75.0, values[1].value);
    EXPECT_EQ(u"_Total", values[2].name);
    EXPECT_DOUBLE_EQ(50.0, values[2].value);  // 200 busy of 400
    for (const Value& v : values) {
        EXPECT_EQ(0u, v.status);
    }
    // LARGE truncates; a single instance reads through PdhGetFormattedCounterValue.
    EXPECT_EQ(50, static_cast<int>(ReadArray(counter, PDH_FMT_LARGE)[2].value));
    // This counter is added after both collections yet reads 50 at once, so it uses the samples
    // the query already holds.
    PDH_HCOUNTER total = Add(u"\\Processor(_Total)\\% Processor Time");
    PDH_FMT_COUNTERVALUE one{};
    EXPECT_EQ(ERROR_SUCCESS, PdhGetFormattedCounterValue(total, PDH_FMT_LONG, nullptr, &one));
    EXPECT_EQ(50, one.longValue);
    // The wildcard counter has several instances, so the single-value call refuses it with
    // PDH_INVALID_ARGUMENT.
    EXPECT_EQ(PDH_INVALID_ARGUMENT,
              PdhGetFormattedCounterValue(counter, PDH_FMT_LONG, nullptr, &one));
}

// The Process arguments as used here: pid, kernel name, two tick counts whose sum is the CPU time,
// resident pages counted at 4096 bytes each, and an optional program link.
TEST_F(PdhTest, ProcessesAreNamedByTheirProgramAndRepeatedNamesStay) {
    Process(10, "bash", 100, 50, 256, "/usr/bin/bash");
    // A link ending in " (deleted)" still names "bash". The two bash processes stay two items with
    // the same name.
    Process(11, "bash", 10, 0, 512, "/bin/bash (deleted)");
    // The kernel name contains ") (" and must come back whole.
    Process(12, "my) (app", 0, 0, 100);  // no program link: the kernel's name
    // Pid 13 has no stat file and is left out, so each list holds pids 10 to 12 plus _Total: four
    // items.
    Write("13/status", "gone\n");        // listed, but its stat is gone
    PDH_HCOUNTER cpu = Add(u"\\Process(*)\\% Processor Time");
    PDH_HCOUNTER memory = Add(u"\\Process(*)\\Working Set");
    ASSERT_EQ(ERROR_SUCCESS, PdhCollectQueryData(query_));
    auto first = ReadArray(cpu);
    ASSERT_EQ(4u, first.size());
    // CPU time is a rate, so the first sample marks it invalid.
    EXPECT_EQ(kInvalid, first[0].status);
    auto sets = ReadArray(memory, PDH_FMT_LARGE);
    ASSERT_EQ(4u, sets.size());
    EXPECT_EQ(u"bash", sets[0].name);
    EXPECT_EQ(256.0 * 4096, sets[0].value);
    EXPECT_EQ(0u, sets[0].status);  // not a rate: one sample is enough
    EXPECT_EQ(u"bash", sets[1].name);
    EXPECT_EQ(u"my) (app", sets[2].name);
    EXPECT_EQ(u"_Total", sets[3].name);
    // _Total sums the three working sets: 868 pages of 4096 bytes.
    EXPECT_EQ((256.0 + 512 + 100) * 4096, sets[3].value);

    // Half a second later: pid 10 used 40 ticks (0.4 s), pid 11 ended, pid 14 started.
    Process(10, "bash", 120, 70, 256, "/usr/bin/bash");
    std::filesystem::remove_all(proc() + "/11");
    Process(14, "new", 5, 0, 1, "/opt/new");
    Advance(500);
    ASSERT_EQ(ERROR_SUCCESS, PdhCollectQueryData(query_));
    // 40 ticks over 500 ms is 0.4 s of 0.5 s, which is 80 %. NOCAP100 keeps values above 100 from
    // being capped.
    auto second = ReadArray(cpu, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100);
    // Pid 11 dropped out and pid 14 came in, so the items are pids 10, 12 and 14 in that order,
    // then _Total.
    ASSERT_EQ(4u, second.size());
    EXPECT_EQ(u"bash", second[0].name);
    EXPECT_DOUBLE_EQ(80.0, second[0].value);
    EXPECT_EQ(u"my) (app", second[1].name);
    EXPECT_DOUBLE_EQ(0.0, second[1].value);
    EXPECT_EQ(u"new", second[2].name);
    EXPECT_EQ(kInvalid, second[2].status);  // no earlier sample of it
    EXPECT_EQ(u"_Total", second[3].name);
}

TEST_F(PdhTest, HandlesAndSamplesAreChecked) {
    PDH_HCOUNTER counter = nullptr;
    // A counter needs an open query, so a null query handle gives PDH_INVALID_HANDLE.
    EXPECT_EQ(PDH_INVALID_HANDLE,
              PdhAddCounterW(nullptr, u"\\Process(*)\\Working Set", 0, &counter));
    PDH_HQUERY empty = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, PdhOpenQueryW(nullptr, 0, &empty));
    // A query with no counters has nothing to collect, so it gives PDH_NO_DATA.
    EXPECT_EQ(PDH_NO_DATA, PdhCollectQueryData(empty));
    EXPECT_EQ(ERROR_SUCCESS, PdhCloseQuery(empty));
    // Once closed, the query handle is no longer valid.
    EXPECT_EQ(PDH_INVALID_HANDLE, PdhCloseQuery(empty));
    // A log file as the data source is refused with PDH_INVALID_ARGUMENT.
    EXPECT_EQ(PDH_INVALID_ARGUMENT, PdhOpenQueryW(u"log.blg", 0, &empty));

    counter = Add(u"\\Process(*)\\Working Set");
    DWORD size = 0, count = 0;
    // Before any collection the counter has no values, so even the size query answers PDH_NO_DATA.
    EXPECT_EQ(PDH_NO_DATA,
              PdhGetFormattedCounterArrayW(counter, PDH_FMT_LARGE, &size, &count, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, PdhRemoveCounter(counter));
    // A removed counter handle is refused by the calls that follow.
    EXPECT_EQ(PDH_INVALID_HANDLE, PdhRemoveCounter(counter));
    EXPECT_EQ(PDH_INVALID_HANDLE,
              PdhGetFormattedCounterArrayW(counter, PDH_FMT_LARGE, &size, &count, nullptr));
}

// One path check: the machine language to set first, the counter path, and the status
// PdhValidatePathW must return.
struct PathCase {
    const char* language;
    const char16_t* path;
    PDH_STATUS status;
};

// 0409 is US English and 0407 German. Lower-case names match too. An unknown object (Memory, or a
// German name under English) gives NO_OBJECT, and an unknown counter under a known object gives
// NO_COUNTER. A missing leading backslash, empty instance or empty counter name gives
// BAD_COUNTERNAME. Naming a machine gives NO_MACHINE. Each language's names are valid only under
// that language.
TEST_F(PdhTest, PathsAreValidInTheMachinesLanguageOnly) {
    const PathCase cases[] = {
        {"0409", u"\\Processor(*)\\% Processor Time", ERROR_SUCCESS},
        {"0409", u"\\process(_Total)\\working set", ERROR_SUCCESS},
        {"0409", u"\\Prozessor(*)\\Prozessorzeit (%)", PDH_CSTATUS_NO_OBJECT},
        {"0409", u"\\Processor(*)\\Working Set", PDH_CSTATUS_NO_COUNTER},
        {"0409", u"\\Process(*)\\Handles", PDH_CSTATUS_NO_COUNTER},
        {"0409", u"\\Memory\\Available Bytes", PDH_CSTATUS_NO_OBJECT},
        {"0409", u"Processor(*)\\% Processor Time", PDH_CSTATUS_BAD_COUNTERNAME},
        {"0409", u"\\Processor()\\% Processor Time", PDH_CSTATUS_BAD_COUNTERNAME},
        {"0409", u"\\Processor(*)\\", PDH_CSTATUS_BAD_COUNTERNAME},
        {"0409", u"\\\\host\\Processor(*)\\% Processor Time", PDH_CSTATUS_NO_MACHINE},
        {"0407", u"\\Prozessor(*)\\Prozessorzeit (%)", ERROR_SUCCESS},
        {"0407", u"\\Prozess(*)\\Arbeitsseiten", ERROR_SUCCESS},
        {"0407", u"\\Processor(*)\\% Processor Time", PDH_CSTATUS_NO_OBJECT},
    };
    for (const PathCase& c : cases) {
        SetLanguage(c.language);
        EXPECT_EQ(c.status, PdhValidatePathW(c.path))
            << c.language << " "
            << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
    }
}

TEST_F(PdhTest, NamesByIndexFollowTheMachinesLanguage) {
    WCHAR name[64];
    DWORD size = 64;
    // Size counts characters: "Processor" is 9 plus the terminator, so 10.
    ASSERT_EQ(ERROR_SUCCESS, PdhLookupPerfNameByIndexW(nullptr, 238, name, &size));
    EXPECT_EQ(std::u16string(u"Processor"), name);
    EXPECT_EQ(10u, size);
    SetLanguage("0407");
    // SetLanguage also changes the user's default UI language.
    EXPECT_EQ(LANG_GERMAN, PRIMARYLANGID(GetUserDefaultUILanguage()));
    size = 64;
    ASSERT_EQ(ERROR_SUCCESS, PdhLookupPerfNameByIndexW(nullptr, 6, name, &size));
    EXPECT_EQ(std::u16string(u"Prozessorzeit (%)"), name);
    size = 3;
    // Too small a buffer gives PDH_INSUFFICIENT_BUFFER and sets size to the characters needed.
    EXPECT_EQ(PDH_INSUFFICIENT_BUFFER, PdhLookupPerfNameByIndexW(nullptr, 180, name, &size));
    EXPECT_EQ(14u, size);  // "Arbeitsseiten" and its terminator
    size = 64;
    // An unknown index gives PDH_INVALID_ARGUMENT, and naming another machine gives
    // PDH_CSTATUS_NO_MACHINE.
    EXPECT_EQ(PDH_INVALID_ARGUMENT, PdhLookupPerfNameByIndexW(nullptr, 99999, name, &size));
    EXPECT_EQ(PDH_CSTATUS_NO_MACHINE, PdhLookupPerfNameByIndexW(u"other", 6, name, &size));
}

TEST_F(PdhTest, CounterPathsAreBuiltFromTheirElements) {
    PDH_COUNTER_PATH_ELEMENTS_W e{};
    e.szObjectName = const_cast<LPWSTR>(u"Process");
    e.szInstanceName = const_cast<LPWSTR>(u"*");
    e.szCounterName = const_cast<LPWSTR>(u"Working Set");
    DWORD size = 5;
    WCHAR path[64];
    // Too small a size gives PDH_MORE_DATA and the characters needed: 23 for the path plus the
    // terminator, so 24. The retry then passes that size.
    EXPECT_EQ(PDH_MORE_DATA, PdhMakeCounterPathW(&e, path, &size, 0));
    EXPECT_EQ(24u, size);
    ASSERT_EQ(ERROR_SUCCESS, PdhMakeCounterPathW(&e, path, &size, 0));
    EXPECT_EQ(std::u16string(u"\\Process(*)\\Working Set"), path);
    e.szParentInstance = const_cast<LPWSTR>(u"svc");
    e.dwInstanceIndex = 2;
    size = 64;
    ASSERT_EQ(ERROR_SUCCESS, PdhMakeCounterPathW(&e, path, &size, 0));
    // A parent instance goes before the instance with a slash, and an index goes after it with
    // '#'.
    EXPECT_EQ(std::u16string(u"\\Process(svc/*#2)\\Working Set"), path);
    e.szObjectName = const_cast<LPWSTR>(u"");
    // An empty object name or a null counter name gives PDH_INVALID_ARGUMENT.
    EXPECT_EQ(PDH_INVALID_ARGUMENT, PdhMakeCounterPathW(&e, path, &size, 0));
    e.szObjectName = const_cast<LPWSTR>(u"Process");
    e.szCounterName = nullptr;
    EXPECT_EQ(PDH_INVALID_ARGUMENT, PdhMakeCounterPathW(&e, path, &size, 0));
}

TEST_F(PdhTest, TheRegistryAnswersTheEnglishCounterNames) {
    SetLanguage("0407");  // "Counter 009" is English on every machine
    DWORD type = 0, size = 0;
    // The first call has no buffer and only reports the type and the byte size.
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(HKEY_PERFORMANCE_DATA, u"Counter 009", nullptr, &type,
                                              nullptr, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), type);
    // The size is in bytes, so half of it is the number of UTF-16 units.
    std::u16string text(size / 2, u'\0');
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(HKEY_PERFORMANCE_DATA, u"Counter 009", nullptr, &type,
                                              reinterpret_cast<LPBYTE>(text.data()), &size));
    // Each needle is an index and a name with their terminators. For example, "6", NUL, "%
    // Processor Time", NUL is 19 units, so the name must directly follow its index in the list.
    for (const std::u16string& pair :
         {std::u16string(u"6\0% Processor Time\0", 19), std::u16string(u"180\0Working Set\0", 16),
          std::u16string(u"230\0Process\0", 12), std::u16string(u"238\0Processor\0", 14)}) {
        EXPECT_NE(std::u16string::npos, text.find(pair));
    }
    // Two final NULs end the multi-string list.
    EXPECT_EQ(u'\0', text.back());
    EXPECT_EQ(u'\0', text[text.size() - 2]);
    // Only the English list is served: "Counter 007" is not found even with German set.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(HKEY_PERFORMANCE_DATA, u"Counter 007", nullptr,
                                                     &type, nullptr, &size));
}

}  // namespace
