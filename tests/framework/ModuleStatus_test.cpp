/*
 * Checks getModuleStatusName, which turns a module status code into its constant's name as a wide
 * string, and how that name appears in a log line. The first test walks every named code, then
 * codes just beside them. Each of those must give MODULE_STATUS_UNKNOWN, never a null pointer.
 */
#include "framework/ModuleStatus.h"

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "framework/testing/FakeMessageBus.h"
#include "framework/testing/FakeProcessSessionQuery.h"

namespace {

using Ostrand::getModuleStatusName;

TEST(ModuleStatusNameTest, NamesEveryCodeOfTheTable) {
    const struct {
        DWORD code;
        std::u16string name;
    } cases[] = {
        {0x00000000, u"MODULE_STATUS_SUCCESS"},
        {0x80000001, u"MODULE_STATUS_NOT_SUPPORTED"},
        {0x80000002, u"MODULE_STATUS_UNSUCCESSFUL"},
        {0x80000003, u"MODULE_STATUS_BUFFER_TOO_SMALL"},
        {0x80000004, u"MODULE_STATUS_NOT_IMPLEMENTED"},
        {0x80000005, u"MODULE_STATUS_INVALID_BUFFER_SIZE"},
        {0x80000006, u"MODULE_STATUS_DATA_ERROR"},
        {0x80000007, u"MODULE_STATUS_INVALID_HANDLE"},
        {0x80000008, u"MODULE_STATUS_INVALID_PARAMETER"},
        {0x80000009, u"MODULE_STATUS_NO_MEMORY"},
        {0x8000000A, u"MODULE_STATUS_NOT_FOUND"},
        {0x8000000B, u"MODULE_STATUS_ON_DEMAND_ENABLED"},
        {0x8000000C, u"MODULE_STATUS_PROPERTY_NOT_FOUND"},
        {0x8000000D, u"MODULE_STATUS_TIMEOUT"},
        {0x8000000E, u"MODULE_STATUS_NO_SUBSCRIBERS"},
        {0x8000000F, u"MODULE_STATUS_UNKNOWN_EXCEPTION"},
        {0x80000010, u"MODULE_STATUS_DUPLICATE_MODULE"},
        {0x80000011, u"MODULE_STATUS_PARTIAL_SUCCESS"},
        {0x80000012, u"MODULE_STATUS_UWP_APP_NOT_INSTALLED"},
        {0x80000013, u"MODULE_STATUS_APP_SERVICE_UNAVAILABLE"},
        {0x80000014, u"MODULE_STATUS_APP_SERVICE_UNAUTHORIZED"},
        {0x80000015, u"MODULE_STATUS_SESSION_INVALID"},
        {0x800000FF, u"MODULE_STATUS_INVALID_STATE"},
        // Codes the table lacks, next to ones it has.
        {0x00000001, u"MODULE_STATUS_UNKNOWN"},
        {0x80000000, u"MODULE_STATUS_UNKNOWN"},
        {0x80000016, u"MODULE_STATUS_UNKNOWN"},
        {0x800000FE, u"MODULE_STATUS_UNKNOWN"},
        {0x80000100, u"MODULE_STATUS_UNKNOWN"},
        {0xFFFFFFFF, u"MODULE_STATUS_UNKNOWN"},
    };
    // The unnamed codes are one past success, one below the first error, one past the last
    // consecutive code and the two around INVALID_STATE. A range check that is off by one shows up
    // here.
    for (const auto& c : cases) {
        // ASSERT first, so a null result ends the test before it is turned into a string.
        ASSERT_NE(getModuleStatusName(c.code), nullptr);
        EXPECT_EQ(std::u16string(getModuleStatusName(c.code)), c.name) << std::hex << c.code;
    }
}

TEST(ModuleStatusNameTest, LogLineShowsNameThenDecimalCode) {
    ETWLogging::testing::LogCapture capture;
    const DWORD status = MODULE_STATUS_UNSUCCESSFUL;
    // %ls takes the wide name and %lu the code, so 0x80000002 prints as 2147483648 + 2 =
    // 2147483650.
    ZEL_LOG(ETWLogging::LevelError, u"Test", u"Error code: %ls(%lu).", getModuleStatusName(status),
            status);
    EXPECT_TRUE(capture.Contains(ETWLogging::LevelError,
                                 u"Error code: MODULE_STATUS_UNSUCCESSFUL(2147483650)."));
}

}  // namespace
