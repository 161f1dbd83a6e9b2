/*
 * Tests the trace path of the logging library. BuildErrorEvent turns a TraceRecord into six named
 * event entries, and ReportTrace gets a platform client from a factory and sends that event as one
 * Exception event. RunTrace hands a record to a worker thread and waits for it in slices through
 * TraceSeams. The seams replace the report, the per-slice wait and the message pump, so timing and
 * record ownership can be checked without a real service.
 */
#include "libs/logging/trace/TraceReport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platformclient/testing/FakeMarlClient.h"

namespace {

using Ostrand::testing::FakeMarlClient;
using ZelLog::MakeTraceRecord;
using ZelLog::TraceRecord;

// AdditionalInfo joins the info text with the line and the error: "x", 42 and -5 give "x Line: 42
// Error: -5"; AppDomainName is ZEL although no argument passes it.
TEST(TraceRecordTest, TheEventCarriesTheSixEntriesWithLineAndErrorAfterTheInfo) {
    const auto event = ZelLog::BuildErrorEvent(
        MakeTraceRecord(u"Comp", u"Meth", 42, -5, u"12000008", u"Error", u"x"));
    const Ostrand::TelemetryEventData expected = {
        {u"ErrorId", u"12000008"},  {u"Severity", u"Error"},
        {u"Component", u"Comp"},    {u"MethodName", u"Meth"},
        {u"AppDomainName", u"ZEL"}, {u"AdditionalInfo", u"x Line: 42 Error: -5"}};
    EXPECT_EQ(expected, event);
}

TEST(TraceRecordTest, NullTextsBecomeEmptyEntries) {
    const auto event = ZelLog::BuildErrorEvent(
        MakeTraceRecord(nullptr, nullptr, -2147483647 - 1, 0, nullptr, nullptr, nullptr));
    // Null texts still yield all six entries, and each null text becomes an empty string.
    EXPECT_EQ(6u, event.size());
    for (const char16_t* name : {u"ErrorId", u"Severity", u"Component", u"MethodName"}) {
        EXPECT_EQ(u"", event.at(name));
    }
    EXPECT_EQ(u" Line: -2147483648 Error: 0", event.at(u"AdditionalInfo"));
}

TEST(ReportTraceTest, SendsOneExceptionEventOrNothingWhenTheClientCannotStart) {
    // The factory passed to ReportTrace returns this fake, which keeps each sent event as text in
    // events.
    auto client = std::make_shared<FakeMarlClient>();
    ZelLog::ReportTrace(MakeTraceRecord(u"C", u"M", 1, 2, u"id", u"Error", u"info"),
                        [&] { return client; });
    ASSERT_EQ(1u, client->events.size());
    const std::u16string& event = client->events[0];
    EXPECT_NE(std::u16string::npos, event.find(u"\"EventType\":\"Exception\""));
    EXPECT_NE(std::u16string::npos, event.find(u"\"AdditionalInfo\":\"info Line: 1 Error: 2\""));
    EXPECT_NE(std::u16string::npos, event.find(u"\"AppDomainName\":\"ZEL\""));

    auto refusing = std::make_shared<FakeMarlClient>();
    // When Initialize fails, no event is sent.
    refusing->initializeResult = E_FAIL;
    ZelLog::ReportTrace(MakeTraceRecord(u"C", u"M", 1, 2, u"id", u"Error", u"info"),
                        [&] { return refusing; });
    EXPECT_TRUE(refusing->events.empty());
    // This call has no expectation: with a factory that yields no client, the test requires only
    // that ReportTrace returns.
    ZelLog::ReportTrace(MakeTraceRecord(u"C", u"M", 1, 2, u"id", u"Error", u"info"),
                        [] { return nullptr; });
}

// The caller gives up after the last slice and returns while the worker still runs; the worker
// then finishes on the record it owns (a freed record would show under the sanitizers).
TEST(RunTraceTest, StopsAfterTheLastSlicePumpingAfterEachAndTheWorkerFinishesAlone) {
    // The worker blocks on this future until the test releases it, so it is still running when
    // RunTrace returns.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::u16string> seen;
    DWORD slices = 0;
    DWORD pumps = 0;
    ZelLog::TraceSeams seams{
        .report =
            [&, released](const TraceRecord& record) {
                released.wait();
                seen.set_value(record.component + u"|" + record.additionalInfo);
            },
        .waitSlice =
            [&](HANDLE, DWORD milliseconds) {
                EXPECT_EQ(250u, milliseconds);
                EXPECT_EQ(slices, pumps);  // a pump after every unfinished slice, not before
                ++slices;
                return DWORD(WAIT_TIMEOUT);
            },
        .pumpMessages = [&] { ++pumps; },
    };
    auto result = seen.get_future();
    std::u16string component = u"Comp";
    // The component text lives in the caller's string, which is overwritten right after RunTrace
    // returns; the worker still reports "Comp", so it works on its own copy of the record.
    ZelLog::RunTrace(MakeTraceRecord(component.c_str(), u"M", 3, 4, u"", u"", u"late"), seams);
    component.assign(100, u'z');  // the caller's text is gone
    // 10000 slices of 250 ms make a longest wait of 2500 seconds with a real wait; here each slice
    // returns at once.
    EXPECT_EQ(10000u, slices);
    EXPECT_EQ(10000u, pumps);
    release.set_value();
    // The 60-second limit turns a worker that never finishes into a failure instead of a hang.
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(u"Comp|late", result.get());
}

TEST(RunTraceTest, AWorkerDoneInTheFirstSliceNeedsNoPump) {
    std::atomic<int> reports{0};
    DWORD slices = 0;
    DWORD pumps = 0;
    ZelLog::TraceSeams seams{
        .report = [&](const TraceRecord&) { ++reports; },
        // The real wait, with a limit long enough for any load: it ends when the worker does.
        .waitSlice =
            [&](HANDLE thread, DWORD) {
                ++slices;
                // Returns WAIT_OBJECT_0 once the worker thread ends, so RunTrace stops after this
                // one slice and never pumps.
                return WaitForSingleObject(thread, 60000);
            },
        .pumpMessages = [&] { ++pumps; },
    };
    ZelLog::RunTrace(MakeTraceRecord(u"C", u"M", 1, 1, u"", u"", u""), seams);
    // The counter is atomic because the report runs on the worker thread.
    EXPECT_EQ(1, reports.load());
    EXPECT_EQ(1u, slices);
    EXPECT_EQ(0u, pumps);
}

TEST(RunTraceTest, TheDefaultWaitReturnsOnceTheEventWasHandedOver) {
    auto client = std::make_shared<FakeMarlClient>();
    // Only report is replaced; the default wait and pump stay, and the event must already be in
    // the fake when RunTrace returns.
    ZelLog::TraceSeams seams = ZelLog::DefaultTraceSeams();
    seams.report = [&](const TraceRecord& record) {
        ZelLog::ReportTrace(record, [&] { return client; });
    };
    ZelLog::RunTrace(MakeTraceRecord(u"C", u"M", 42, -5, u"", u"", u"x"), seams);
    ASSERT_EQ(1u, client->events.size());
    EXPECT_NE(std::u16string::npos, client->events[0].find(u"x Line: 42 Error: -5"));
}

}  // namespace
