/*
 * Checks the logging macro through a capture, which records the level, the bare file name, the
 * function, a positive line and the text after printf-style expansion; with no capture and no
 * switch, even the error level reads as disabled.
 */
#include "diagnostics/ETWLogging.h"

#include <gtest/gtest.h>

#include "diagnostics/testing/LogCapture.h"

namespace {

TEST(LogCallTest, RecordsLevelPlaceAndFormattedText) {
    ETWLogging::testing::LogCapture capture;
    ZEL_LOG(ETWLogging::LevelError, u"Messaging::PolicyManager::GetRetries",
            u"Failed to read %s. Error code: %lu.", u"Retries", static_cast<DWORD>(2));
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    // LevelError is recorded as 4, the level LevelName calls "Error".
    EXPECT_EQ(records[0].level, 4u);
    EXPECT_EQ(records[0].file, u"ETWLogging_test.cpp");
    EXPECT_EQ(records[0].function, u"Messaging::PolicyManager::GetRetries");
    EXPECT_GT(records[0].line, 0);
    EXPECT_EQ(records[0].text, u"Failed to read Retries. Error code: 2.");
}

TEST(LogCallTest, WithoutCaptureOrSwitchNothingIsEnabled) {
    // The switch is read from the environment; tests run without it.
    EXPECT_FALSE(ETWLogging::IsLogLevelEnabled(ETWLogging::LevelError));
}

}  // namespace
