// Another user's flood of messages to a root receiver that traces a line for each into the
// machine's always-on ring: the lines traced for that user stay within the user's share, so the
// ring keeps root's own records, and the count of the lines not written is traced.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <zelmachine.h>
#include <zeltrace.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/etw/CETWLogging.h"
#include "etw/sessions.h"
#include "support/BusTestSupport.h"
#include "support/ChildProgram.h"
#include "support/OtherUser.h"

namespace keelbasetest {
namespace {

constexpr uint64_t kRingBytes = win32::etw::kMinRingBytes;

// Traces kLines lines, of about 600 bytes each in the ring, for every message it handles: one
// message's lines fill the ring twice over, so the flood outruns the user's share however few of
// its messages a loaded machine handles (another user's deliveries run at a lower priority, and
// on two busy cores a few dozen were all of a flood's ten seconds).
struct Tracer {
    static constexpr size_t kLines = 2 * kRingBytes / 600 + 1;
    ETWLogging::CETWLogging* logger = nullptr;
    std::atomic<size_t> handled{0};

    static uint32_t OnMessage(void* context, const TidewireMessageHeader*, const char16_t*,
                              const char16_t*, const char16_t*) {
        auto* self = static_cast<Tracer*>(context);
        static const std::u16string padding(400, u'p');
        const size_t number = ++self->handled;
        for (size_t line = 0; line < kLines; ++line) {
            self->logger->WriteEx(
                ETWLogging::LevelInformation, u"Tracer.cpp", u"OnMessage", 1,
                (u"serving request " + std::u16string(1, u'0' + number % 10) + u" " + padding)
                    .c_str());
        }
        return 0;
    }
    // The lines traced for the messages handled so far.
    size_t Traced() const { return handled * kLines; }
};

using TraceShareFloodTest = BusOpenToNobodyFixture;

TEST_F(TraceShareFloodTest, AnotherUsersFloodLeavesRootsRecordsInTheRing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    const auto ring = win32::etw::StartSession(ZEL_TRACE_PROVIDER, 2, 0, kRingBytes);
    ASSERT_TRUE(ring.ok()) << ring.error;
    ETWLogging::CETWLogging logger;
    ASSERT_EQ(logger.InitializeEx(nullptr, u"TraceFlood", nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(logger.PrepareLog(3, nullptr, nullptr), 0u);
    for (int i = 0; i < 600 && logger.SessionHandle() == 0; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(logger.SessionHandle(), 0u);
    logger.WriteEx(ETWLogging::LevelInformation, u"f", u"g", 1, u"root's record before");

    TidewireHandle receiver = Open();
    Tracer tracer;
    tracer.logger = &logger;
    // Two subscriptions, so both threads for other users trace (one sender's deliveries to one
    // subscription run one at a time).
    const uint32_t subscriptions[] = {
        lib_->subscribe(receiver, &tracer, &Tracer::OnMessage, u"test.flood"),
        lib_->subscribe(receiver, &tracer, &Tracer::OnMessage, u"test.flood")};
    for (const uint32_t subscription : subscriptions) {
        ASSERT_NE(subscription, 0u);
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string root = this->root();
    // Floods of two seconds until more was traced than the ring holds twice over (one handled
    // message does), for ten seconds at most: the user's share of that time fits the ring.
    std::string sent;
    while (tracer.Traced() * 600 <= 2 * kRingBytes &&
           std::chrono::steady_clock::now() - started < 10s) {
        zeltest::ChildProgram flood(ZEL_PATH_bus,
                                    {"publish", "test.flood", "{\"x\":1}", "--for", "2000"},
                                    zeltest::NobodySpawner(root));
        ASSERT_EQ(flood.ReadLine(), "publishing");
        sent = flood.ReadLine(60s);
        EXPECT_EQ(flood.Wait(), 0) << sent;
    }
    // The deliveries admitted drain; once none is left the count is final, and root traces
    // again, on a thread serving nobody.
    size_t handled = 0;
    do {
        handled = tracer.handled;
        std::this_thread::sleep_for(200ms);
    } while (tracer.handled != handled);
    for (const uint32_t subscription : subscriptions) {
        ASSERT_EQ(lib_->unsubscribe(receiver, subscription), 0u);
    }
    const size_t traced = tracer.Traced();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger.WriteEx(ETWLogging::LevelInformation, u"f", u"g", 1, u"root's record after");

    const auto events = win32::etw::ReadEvents(ring.value);
    ASSERT_TRUE(events.ok());
    size_t served = 0;
    uint64_t notWritten = 0;
    std::vector<std::string> roots;
    const std::regex report("([0-9]+) trace lines of uid 65534's requests were not written");
    for (const auto& event : events.value) {
        ASSERT_EQ(event.fields.size(), 2u);
        const std::string text(event.fields[1].begin(), event.fields[1].end());
        std::smatch match;
        if (text.rfind("serving request ", 0) == 0) {
            ++served;
        } else if (std::regex_search(text, match, report)) {
            notWritten += std::stoull(match[1]);
        } else {
            roots.push_back(text);
        }
    }
    // Unbounded, what the flood had traced would have wrapped the ring more than once.
    EXPECT_GT(traced * 600, 2 * kRingBytes) << traced << " lines traced; last round " << sent;
    EXPECT_EQ(roots, (std::vector<std::string>{"root's record before", "root's record after"}));
    // The user's burst and its rate for the time the flood took, and nothing more.
    EXPECT_GE(served, 300u);
    EXPECT_LE(double(served), 300 + 50 * seconds + 1) << seconds << " s";
    EXPECT_GE(notWritten, 1u) << served << " served, " << traced << " traced, " << seconds << " s, "
                              << roots.size() << " root lines";
    EXPECT_LE(served + notWritten, traced);
}

}  // namespace
}  // namespace keelbasetest
