// The user-environment report against fakes of its monitor, walker, detection and service
// platform client: what the mask and policy decide, failures that leave members out, and the
// report and event texts byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "userenv/CUserEnvInfoGatherer.h"
#include "userenv/Memory.h"
#include "userenv/UserEnvText.h"
#include "userenv/testing/FakePerfAPI.h"
#include "foundation/time/testing/FakeClock.h"
#include "platformclient/testing/FakeMarlClient.h"
#include "support/MachineRootFixture.h"
#include "support/WmiFixture.h"

namespace {

using Messaging::UserEnv::CUserEnvInfoGatherer;
using Ostrand::testing::FakeMarlClient;

// Replaces every sampling call with fixed data: cores 10 and 20, total 15, top CPU a and b, top
// memory c. It records the length and exclude list the gatherer passes to the top CPU call. The
// base class is still built with a fake API and clock, because its constructor requires them.
class FakeMonitor : public ZelCommon::UserEnv::CPerfMonitor {
public:
    FakeMonitor()
        : CPerfMonitor(std::make_shared<ZelCommon::UserEnv::testing::FakePerfAPI>(),
                       Ambertide::testing::FakeClock::AdvancingOnWait()) {}
    DWORD Init(DWORD&) override { return 0; }
    DWORD GetCoreWiseUsage(std::vector<std::u16string>& cores, LONGLONG& total, DWORD&) override {
        cores = {u"10", u"20"};
        total = 15;
        return 0;
    }
    DWORD GetTopCPUUseProcesses(INT32 length, const std::vector<std::u16string>& exclude,
                                std::vector<std::u16string>& names, DWORD&) override {
        seenLength = length;
        seenExclude = exclude;
        names = {u"a", u"b"};
        return 0;
    }
    DWORD GetTopMemUseProcesses(INT32, const std::vector<std::u16string>&,
                                std::vector<std::u16string>& names, DWORD&) override {
        names = {u"c"};
        return 0;
    }
    INT32 seenLength = 0;
    std::vector<std::u16string> seenExclude;
};

class FakeWalker : public ZelCommon::CWinUserProcessWalker {
public:
    // The active name contains a blank, parentheses and a dot. This makes the report's escaping
    // visible both in active_process and in the window-count keys.
    DWORD GetActiveUIProcesses(std::u16string& active, WindowCounts& counts, DWORD&) override {
        active = u"My App (x86).exe";
        counts = {{u"Editor", 2}, {u"My App (x86).exe", 1}};
        return 0;
    }
};

class FakeDetection : public Messaging::CUserModeDetection {
public:
    // 0 is reported as false and 1 as true. Tests set a value to -1 to make that detection fail.
    INT32 fullScreen = 0, locked = 1, saver = 0;
    INT32 DetectFullScreen() override { return fullScreen; }
    INT32 DetectLockedScreen() override { return locked; }
    INT32 DetectScreenSaver() override { return saver; }
};

class FakeObjects : public Messaging::UserEnv::UserEnvObjects {
public:
    std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
    std::shared_ptr<FakeDetection> detection = std::make_shared<FakeDetection>();
    int created = 0;
    std::shared_ptr<ZelCommon::UserEnv::CPerfMonitor> CreatePerfMonitor() override {
        ++created;
        return monitor;
    }
    std::shared_ptr<ZelCommon::CWinUserProcessWalker> CreateProcessWalker() override {
        ++created;
        return std::make_shared<FakeWalker>();
    }
    std::shared_ptr<Messaging::CUserModeDetection> CreateUserModeDetection() override {
        ++created;
        return detection;
    }
    std::time_t CurrentTime() override { return 1704164645; }  // 2024-01-02 03:04:05 UTC
};

class GathererTest : public zeltest::MachineTest {
protected:
    // Setting TZ to UTC makes the fixed CurrentTime format as 03:04:05 on any host. The default
    // app context carries all three dates.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        client->appContext = {S_OK,
                              u"{\"eula_accept_date\":\"2023-05-01\",\"installed_date\":"
                              u"\"2023-04-30\",\"expiry_date\":\"2025-04-30\"}"};
    }
    void TearDown() override { CoUninitialize(); }

    // Writes both policy items on every call. An empty filter is the default.
    void Policy(const std::u16string& mask, const std::u16string& filter = u"") {
        client->policy[u"policy_general_settings.UserEnvInfo_AttributesMask"] = {S_OK, mask};
        client->policy[u"policy_general_settings.UserEnvInfo_ProcessExcludeFilter"] = {S_OK,
                                                                                       filter};
    }
    DWORD Gather(std::u16string* json = nullptr) {
        // Reset lets one gatherer run repeatedly within a test. The JSON is read only when the
        // gather succeeds.
        gatherer.Reset();
        const DWORD result = gatherer.GatherUserEnvInfo(client, u"app-1", subStatus);
        if (json != nullptr && result == 0) {
            gatherer.GetUserEnvInfoJson(*json);
        }
        return result;
    }

    std::shared_ptr<FakeMarlClient> client = std::make_shared<FakeMarlClient>();
    std::shared_ptr<FakeObjects> objects = std::make_shared<FakeObjects>();
    CUserEnvInfoGatherer gatherer{objects};
    DWORD subStatus = 0;
};

TEST_F(GathererTest, AMaskOfZeroTurnsTheReportOff) {
    // "0", the non-numeric "abc" and the empty string all read as zero. Each gives 1359 without
    // building any object or reading the app context.
    for (const char16_t* mask : {u"0", u"abc", u""}) {
        Policy(mask);
        EXPECT_EQ(1359u, Gather());
        EXPECT_EQ(0, objects->created);
        EXPECT_EQ(0, client->appContextCalls);
    }
    // The policy is read under this fixed application ID, not under the "app-1" passed to the
    // gather.
    EXPECT_EQ(u"5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90", client->policyApps.front());
}

TEST_F(GathererTest, AFailedPolicyReadStopsTheReport) {
    // The policy read fails with E_ACCESSDENIED, which comes back as the result with sub-status
    // 2203 before any object is built.
    client->missingItem = {E_ACCESSDENIED, nullptr};
    EXPECT_EQ(static_cast<DWORD>(E_ACCESSDENIED), Gather());
    EXPECT_EQ(2203u, subStatus);
    EXPECT_EQ(0, objects->created);
}

TEST_F(GathererTest, MaskTwoReportsOnlyTheTime) {
    Policy(u" 2xyz");  // read as the C library reads a number
    std::u16string json;
    ASSERT_EQ(0u, Gather(&json));
    // The leading blank is skipped and reading stops at 'x', so the mask is 2. All three objects
    // are still created, even though only the time is reported.
    EXPECT_EQ(2, gatherer.Mask());
    EXPECT_EQ(3, objects->created);
    EXPECT_EQ(u"{\"ClientDateTime\":\"20240102 03:04:05\"}", json);
}

TEST_F(GathererTest, TheExclusionFilterIsSplitAtCommasWithoutTrimming) {
    const struct {
        const char16_t* filter;
        std::vector<std::u16string> excluded;
    } cases[] = {{u",,notepad,,calc", {u"notepad", u"calc"}}, {u" calc", {u" calc"}}, {u"", {}}};
    for (const auto& c : cases) {
        // A fresh gatherer per case keeps ExcludedProcesses from carrying over. Mask 8192 is the
        // one under which the top CPU call is seen, always with length 5.
        CUserEnvInfoGatherer fresh{objects};
        Policy(u"8192", c.filter);
        DWORD sub = 0;
        ASSERT_EQ(0u, fresh.GatherUserEnvInfo(client, u"app-1", sub));
        EXPECT_EQ(c.excluded, fresh.ExcludedProcesses());
        EXPECT_EQ(c.excluded, objects->monitor->seenExclude);
        EXPECT_EQ(5, objects->monitor->seenLength);
    }
}

TEST_F(GathererTest, TheReportAndItsEventAreWrittenByteForByte) {
    Policy(u"65396");  // 0xFF74: every bit but the machine's memory, graphics and drives
    std::u16string json;
    ASSERT_EQ(0u, Gather(&json));
    // Members appear in a fixed order and every number is written as a string. In names, '('
    // becomes %28, ')' becomes %29 and '.' becomes %2e, while blanks stay.
    const std::u16string expected =
        u"{\"ClientDateTime\":\"20240102 03:04:05\",\"FullScreen\":\"false\","
        u"\"LockScreen\":\"true\",\"ScreenSaver\":\"false\",\"TotalCPUUsage%\":\"15\","
        u"\"active_process\":\"My App %28x86%29%2eexe\",\"eula_accepted_dt\":\"2023-05-01\","
        u"\"expiry_dt\":\"2025-04-30\",\"installed_dt\":\"2023-04-30\","
        u"\"CoreWiseUsage%\":[\"10\",\"20\"],\"Top_cpu_usage_process\":[\"a\",\"b\"],"
        u"\"Top_memory_usage_process\":[\"c\"],\"running_processes_instance\":["
        u"{\"Editor\":\"2\"},{\"My App %28x86%29%2eexe\":\"1\"}]}";
    EXPECT_EQ(expected, json);
    // The event embeds the report as an escaped JSON string under event_data.UserEnv, together
    // with the fixed application ID and the type genappevent.
    EXPECT_EQ(
        u"{\"event\":{\"ApplicationID\":\"5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90\","
        u"\"EventType\":\"genappevent\",\"event_data\":{\"UserEnv\":"
        u"\"{\\\"ClientDateTime\\\":\\\"20240102 03:04:05\\\"}\"}}}",
        Messaging::UserEnv::BuildUserEnvEvent(u"{\"ClientDateTime\":\"20240102 03:04:05\"}"));
}

TEST_F(GathererTest, AFailedDetectionOrMissingDateLeavesOnlyItsMemberOut) {
    Policy(u"3120");  // 0xC30: lock screen, screen saver, expiry and installed dates
    // The failed lock-screen detection drops only LockScreen. The expiry date is a number rather
    // than a string, and the EULA date is missing, so only installed_dt of the three dates
    // survives.
    objects->detection->locked = -1;
    client->appContext = {S_OK, u"{\"installed_date\":\"2023-04-30\",\"expiry_date\":5}"};
    std::u16string json;
    ASSERT_EQ(0u, Gather(&json));
    EXPECT_EQ(
        u"{\"ClientDateTime\":\"20240102 03:04:05\",\"ScreenSaver\":\"false\","
        u"\"installed_dt\":\"2023-04-30\"}",
        json);
    EXPECT_EQ(0u, subStatus);  // a failed detection sets no sub-status
    // Called on its own, GatherUserModeInfo does return 2205 for the same failed detection.
    EXPECT_EQ(2205u, gatherer.GatherUserModeInfo(objects->detection, subStatus));

    // A failing app-context read makes GatherSubscriptionInfo return E_FAIL and set sub-status
    // 2204.
    client->appContext = {E_FAIL, nullptr};
    EXPECT_EQ(static_cast<DWORD>(E_FAIL),
              gatherer.GatherSubscriptionInfo(client, u"app", subStatus));
    EXPECT_EQ(2204u, subStatus);
}

TEST_F(GathererTest, AnUnregisteredWmiLocatorLeavesGraphicsMemoryOut) {
    // Mask 8 asks for the graphics memory. Without a registered WMI locator the gather still
    // succeeds, but it sets sub-status 2305 and leaves the member out.
    Policy(u"8");
    std::u16string json;
    ASSERT_EQ(0u, Gather(&json));
    EXPECT_EQ(2305u, subStatus);
    EXPECT_EQ(std::u16string::npos, json.find(u"GraphicalMemory_InMB"));
}

// The video memory from the machine's WMI locator over a fixture /sys tree of DRM cards.
class GraphicsMemoryTest : public zeltest::WmiMachineTest {};

TEST_F(GraphicsMemoryTest, TheLastAdapterWithAValueWins) {
    const struct {
        const char* name;
        std::vector<std::pair<const char*, const char*>> cards;  // card, its memory file's text
        UINT32 expected;                                         // 7 is the value passed in
    } cases[] = {
        {"no adapter", {}, 7},
        {"one of 3 GiB", {{"card0", "3221225472\n"}}, 3072},
        {"the last of two", {{"card0", "3221225472\n"}, {"card1", "1073741824\n"}}, 1024},
        {"numbered order, not file order",
         {{"card1", "1073741824\n"}, {"card0", "3221225472\n"}},
         1024},
        {"the largest value the property carries", {{"card0", "68719476736\n"}}, 4095},
        {"a last one without a size adds nothing",
         {{"card0", "3221225472\n"}, {"card1", nullptr}},
         3072},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the DRM tree, so each case sees only its own cards.
        std::filesystem::remove_all(sys() + "/class/drm");
        for (const auto& [card, memory] : c.cards) {
            const std::string folder = std::string("class/drm/") + card + "/device/";
            WriteSys(folder + (memory != nullptr ? "mem_info_vram_total" : "vendor"),
                     memory != nullptr ? memory : "0x8086\n");
        }
        UINT32 megabytes = 7;
        DWORD sub = 0;
        EXPECT_EQ(S_OK, ZelCommon::UserEnv::GetGraphicsMemory(megabytes, sub));
        EXPECT_EQ(c.expected, megabytes);
        EXPECT_EQ(0u, sub);
    }
}

TEST(UserEnvTextTest, EscapingKeepsBlanksLettersAndDigits) {
    const struct {
        std::u16string in, out;
    } cases[] = {
        {u"My App (x86).exe", u"My App %28x86%29%2eexe"},
        {u"C:\\tools", u"C%3a%5ctools"},
        {u"caf\u00e9 \u2014 \u0100", u"caf\u00e9 %2014 \u0100"},
        {u"\u00a0\u0001", u"%a0%01"},
        {u"\U0001F600", u"%d83d%de00"},
        {u"", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, Messaging::UserEnv::EscapeText(c.in));
    }
    EXPECT_EQ(u"%2030", Messaging::UserEnv::EscapeText(u"\u2030"));  // per mille: not a letter
    // Leading whitespace is skipped, a sign is read and parsing stops at the first non-digit. A
    // value too large for 32 bits is clamped to 0x7FFFFFFF.
    EXPECT_EQ(-42, Messaging::UserEnv::ParseLong32(u"\t-42abc"));
    EXPECT_EQ(0x7FFFFFFF, Messaging::UserEnv::ParseLong32(u"99999999999"));
}

}  // namespace
