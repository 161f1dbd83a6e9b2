/*
 * Checks TelemetryReporter, which builds a compact JSON document from an application id, an event
 * type, the clock's Unix seconds and the event data. The reporter sends that document through a
 * marl client, and FakeMarlClient records it in events. WallClockAt pins the timestamp. LogCapture
 * checks that refusals and failed uploads are logged at Error, and that the document itself is
 * logged at Normal.
 */
#include "diagnostics/telemetry/TelemetryReporter.h"

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/time/Clock.h"
#include "platformclient/testing/FakeMarlClient.h"

namespace {

using RecordingClient = Ostrand::testing::FakeMarlClient;

constexpr char16_t kApp[] = u"5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90";

// A clock whose wall clock stands at the given seconds since 1970, or before 1970, which the
// fake clock cannot give; the reporter reads nothing else of it.
class WallClockAt final : public Ambertide::Clock {
public:
    // A negative count of seconds becomes a huge unsigned value in UnixSeconds, which the reporter
    // refuses as a failed timestamp.
    explicit WallClockAt(int64_t seconds) : seconds_(seconds) {}
    ULONGLONG TickCount() override { return 0; }
    ULONGLONG InterruptTime() override { return 0; }
    // A time before 1970 wraps as the system clock's does.
    ULONGLONG UnixSeconds() override { return static_cast<ULONGLONG>(seconds_); }
    SYSTEMTIME LocalTime() override { return {}; }
    void Sleep(DWORD) override {}
    std::unique_ptr<Ambertide::ClockEvent> CreateEvent() override { return nullptr; }
    bool WaitForEvent(Ambertide::ClockEvent&, DWORD) override { return false; }
    bool WaitFor(Ambertide::ClockWaitable&, ULONGLONG) override { return false; }

private:
    int64_t seconds_;
};

std::shared_ptr<Ambertide::Clock> At(int64_t seconds) {
    return std::make_shared<WallClockAt>(seconds);
}

TEST(TelemetryReporterTest, SendsTheCompactDocument) {
    auto client = std::make_shared<RecordingClient>();
    Ostrand::TelemetryReporter reporter(client, kApp, At(1700000000));
    // One report gives exactly one sent document, with the Timestamp written as a quoted decimal
    // string and event_data as an object of strings.
    ASSERT_TRUE(reporter.ReportException({{u"ErrorId", u"12000008"}}));
    ASSERT_EQ(1u, client->events.size());
    EXPECT_EQ(
        u"{\"event\":{\"ApplicationID\":\"5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90\",\"EventType\":"
        u"\"Exception\",\"Timestamp\":\"1700000000\",\"event_data\":{\"ErrorId\":\"12000008\"}}}",
        client->events[0]);
}

TEST(TelemetryReporterTest, EmptyDataAndEscapedTexts) {
    auto client = std::make_shared<RecordingClient>();
    Ostrand::TelemetryReporter reporter(client, kApp, At(1));
    // Empty data gives an empty event_data object.
    ASSERT_TRUE(reporter.ReportLog({}));
    EXPECT_NE(
        std::u16string::npos,
        client->events[0].find(u"\"EventType\":\"Log\",\"Timestamp\":\"1\",\"event_data\":{}}}"));
    ASSERT_TRUE(reporter.ReportLog({{u"k", u"a\"b\\c\nd\x01"}}));
    EXPECT_NE(std::u16string::npos,
              client->events[1].find(u"\"event_data\":{\"k\":\"a\\\"b\\\\c\\nd\\u0001\"}"));
}

TEST(TelemetryReporterTest, TimesAfter2038AreWrittenInFull) {
    auto client = std::make_shared<RecordingClient>();
    // 4102444800 is above the 32-bit signed limit of 2147483647, and it is still written with all
    // its digits.
    Ostrand::TelemetryReporter reporter(client, kApp, At(4102444800));
    ASSERT_TRUE(reporter.ReportLog({}));
    EXPECT_NE(std::u16string::npos, client->events[0].find(u"\"Timestamp\":\"4102444800\""));
}

TEST(TelemetryReporterTest, RealClockGivesCurrentSeconds) {
    auto client = std::make_shared<RecordingClient>();
    ASSERT_TRUE(Ostrand::TelemetryReporter(client, kApp).ReportLog({}));
    // 13 is the length of "Timestamp":" with its quotes and colon. The next 10 digits are compared
    // as text, which orders correctly while the count stays at 10 digits.
    const size_t at = client->events[0].find(u"\"Timestamp\":\"") + 13;
    const std::u16string digits = client->events[0].substr(at, 10);
    EXPECT_TRUE(digits >= u"1700000000" && digits < u"9999999999");
}

struct RefusalCase {
    const char* name;
    const char16_t* app;
    bool haveClient;
    bool initialized;
    const char16_t* type;
    int64_t seconds;
    const char16_t* log;
};

class TelemetryRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TelemetryRefusalTest, RefusesWithoutSending) {
    const RefusalCase& c = GetParam();
    auto client = std::make_shared<RecordingClient>();
    client->initialized = c.initialized;
    ETWLogging::testing::LogCapture log;
    // haveClient = false passes a null client, and initialized = false passes a client reporting
    // that it is not ready. Both give the same error.
    Ostrand::TelemetryReporter reporter(c.haveClient ? client : nullptr, c.app, At(c.seconds));
    EXPECT_FALSE(reporter.Report(c.type, {}));
    EXPECT_TRUE(client->events.empty());
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.log));
    // A refused report never logs a document, because it stops before one is built.
    EXPECT_FALSE(log.Contains(ETWLogging::LevelNormal, u"Telemetry json"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TelemetryRefusalTest,
    ::testing::Values(
        RefusalCase{"NoAppId", u"", true, true, u"Log", 1, u"Supplied app_id is empty"},
        RefusalCase{"NoClient", kApp, false, true, u"Log", 1,
                    u"Supplied marl client api is invalid"},
        RefusalCase{"Uninitialised", kApp, true, false, u"Log", 1,
                    u"Supplied marl client api is invalid"},
        RefusalCase{"NoType", kApp, true, true, u"", 1, u"No event type supplied."},
        RefusalCase{"ClockBefore1970", kApp, true, true, u"Log", -1, u"Failed to get timestamp."}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(TelemetryReporterTest, LogsTheDocumentAndAFailedUpload) {
    auto client = std::make_shared<RecordingClient>();
    // The fake client still records the event but returns E_ACCESSDENIED. The reporter returns
    // false and logs the code in hex as 0x80070005.
    client->reportResult = E_ACCESSDENIED;
    ETWLogging::testing::LogCapture log;
    EXPECT_FALSE(Ostrand::TelemetryReporter(client, kApp, At(2)).ReportLog({}));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelNormal, u"Telemetry json: {\"event\":"));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"ReportEvent failed with result 0x80070005"));
}

// The document is logged only when level 1 is enabled; the failure at level 4 still is.
TEST(TelemetryReporterTest, TheDocumentIsNotLoggedWhenLevelOneIsOff) {
    auto client = std::make_shared<RecordingClient>();
    client->reportResult = E_ACCESSDENIED;
    ETWLogging::testing::LogCapture log;
    log.SetEnabledLevel(ETWLogging::LevelWarning);
    EXPECT_FALSE(Ostrand::TelemetryReporter(client, kApp, At(2)).ReportLog({}));
    for (const auto& record : log.Records()) {
        EXPECT_EQ(record.text.find(u"Telemetry json"), std::u16string::npos);
    }
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"ReportEvent failed with result 0x80070005"));
    // Hiding the document from the log does not stop the upload: one event was still sent.
    EXPECT_EQ(client->events.size(), 1u);
}

}  // namespace
