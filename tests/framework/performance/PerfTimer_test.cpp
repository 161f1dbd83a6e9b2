/*
 * Checks that a timer over a fake clock writes exactly one log line per timing, in the form
 * tag|label|start|end|elapsed. A timing ends on an explicit stop, at scope exit, or while an
 * exception unwinds, and whichever comes first writes the line while later ends add nothing. A
 * timing that ends while the logger's normal level is off writes nothing, even after the level
 * comes on. With the default clock, the line must never show a negative stretch.
 */
#include "framework/performance/PerfTimer.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "foundation/time/testing/FakeClock.h"

namespace {

using Ambertide::testing::FakeClock;
using Ostrand::internal::PerfTimer;

class PerfTimerTest : public ::testing::Test {
protected:
    // The fake clock starts at 1000, which is the start value in every expected line.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1000);
};

TEST_F(PerfTimerTest, StopWritesOneLine) {
    ETWLogging::testing::LogCapture log;
    {
        PerfTimer timer(u"MessageBusLib::MessageBusLib", clock);
        clock->Advance(250);
        // The first stop writes 1000|1250|250; the second stop, after 50 more ticks, and the
        // destructor add nothing.
        timer.stop();
        clock->Advance(50);
        timer.stop();
    }
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, static_cast<DWORD>(ETWLogging::LevelNormal));
    EXPECT_EQ(records[0].function, u"Ostrand::internal::PerfTimer::stop");
    EXPECT_EQ(records[0].text, u"M12NPerfTimer|MessageBusLib::MessageBusLib|1000|1250|250");
}

TEST_F(PerfTimerTest, ScopeEndWritesTheLineAlsoOnException) {
    ETWLogging::testing::LogCapture log;
    EXPECT_THROW(
        {
            PerfTimer timer(u"work", clock);
            clock->Advance(7);
            throw std::runtime_error("failed");
        },
        std::runtime_error);
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, u"M12NPerfTimer|work|1000|1007|7");
}

TEST_F(PerfTimerTest, ShortStretchLogsZero) {
    ETWLogging::testing::LogCapture log;
    { PerfTimer timer(u"quick", clock); }
    ASSERT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(log.Records()[0].text, u"M12NPerfTimer|quick|1000|1000|0");
}

TEST_F(PerfTimerTest, DisabledLevelWritesNothingLater) {
    // Without a capture the process logger has level 1 switched off.
    std::optional<PerfTimer> timer(std::in_place, u"quiet", clock);
    // The first stop comes while the level is off; the later stop and the destruction still write
    // nothing once a capture turns the level on.
    ASSERT_FALSE(ETWLogging::IsLogLevelEnabled(ETWLogging::LevelNormal));
    timer->stop();
    ETWLogging::testing::LogCapture log;
    timer->stop();
    timer.reset();
    EXPECT_TRUE(log.Records().empty());
}

TEST(PerfTimerClockTest, DefaultClockDoesNotGoBack) {
    ETWLogging::testing::LogCapture log;
    { PerfTimer timer(u"real"); }
    ASSERT_EQ(log.Records().size(), 1u);
    const std::u16string text = log.Records()[0].text;
    EXPECT_EQ(text.rfind(u"M12NPerfTimer|real|", 0), 0u) << helper::ToUTF8(text);
    // A negative elapsed value or end before start would put a '-' into the line.
    EXPECT_EQ(text.find(u'-'), std::u16string::npos);
}

}  // namespace
