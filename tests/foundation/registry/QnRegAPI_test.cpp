/*
 * Tests for QnRegAPI, a layer that opens a key per call to read or write a single value. It logs
 * failures through ETW logging and creates missing keys on write. A flag makes a write scramble
 * the value, and the read flags control whether a stored blob comes back decoded or raw. Each test
 * starts from ZelSetUpMachine, so key texts for scrambling exist. One test runs a child process as
 * another user through a registry service to check that a refused write leaves nothing behind.
 */
#include "foundation/registry/QnRegAPI.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <zelmachine.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/registry/CRegKey.h"
#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"
#include "support/RegistryService.h"

namespace {

using ETWLogging::testing::LogCapture;

class QnRegAPITest : public zeltest::MachineTest {
protected:
    void SetUp() override { ASSERT_EQ(ZelSetUpMachine(), 0u); }
    Ostrand::QnRegAPI api_;
};

// A failed read logs exactly one record at error level. The record names the method and includes
// the Win32 error number (2 means file not found).
TEST_F(QnRegAPITest, ReadingAMissingKeyLogsOneError) {
    LogCapture log;
    DWORD value = 0;
    ULONG size = 4;
    EXPECT_EQ(api_.RegReadValue(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\Settings", u"x",
                                nullptr, &value, &size, 0),
              ERROR_FILE_NOT_FOUND);
    auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, static_cast<DWORD>(ETWLogging::LevelError));
    EXPECT_EQ(records[0].function, u"Ostrand::QnRegAPI::RegReadValue");
    EXPECT_EQ(records[0].text, u"Failed to open Software\\Quillon\\ZEL\\Settings reg key, error 2");
}

TEST_F(QnRegAPITest, WritingUnderAMissingKeyCreatesIt) {
    LogCapture log;
    const DWORD five = 5;
    // The write first fails to open the key and logs that as an error, then logs at normal level
    // that it will create the key, and then succeeds.
    EXPECT_EQ(api_.RegWriteValue(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\Cache", u"lastsync",
                                 REG_DWORD, &five, 4, 0),
              0);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Failed to open Software\\Quillon\\ZEL\\Cache reg key, error 2"));
    EXPECT_TRUE(log.Contains(
        ETWLogging::LevelNormal,
        u"Software\\Quillon\\ZEL\\Cache reg does not exist, we will try to create it"));
    DWORD type = 0;
    DWORD value = 0;
    ULONG size = 4;
    // The key path and value name are given in other cases, because registry lookup ignores case.
    EXPECT_EQ(api_.RegReadValue(HKEY_LOCAL_MACHINE, u"software\\quillon\\zel\\cache", u"LASTSYNC",
                                &type, &value, &size, 0),
              0);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(value, 5u);
}

TEST_F(QnRegAPITest, ScrambledValuesRoundTripAndReadRawWhenPlain) {
    const char16_t text[] = u"policy";
    ASSERT_EQ(api_.RegWriteValue(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\Settings", u"Cohort",
                                 REG_SZ, text, sizeof text, Ostrand::QnRegAPI::kScrambled),
              0);
    DWORD type = 0;
    WCHAR buffer[16];
    ULONG size = sizeof buffer;
    // With these read flags the blob is decoded back to REG_SZ, and the size is given in bytes of
    // the UTF-16 text: 7 units times 2.
    ASSERT_EQ(api_.RegReadValue(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\Settings", u"Cohort",
                                &type, buffer, &size, 0x3),  // other bits are ignored
              0);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, sizeof text);
    EXPECT_EQ(std::u16string(buffer), u"policy");

    BYTE raw[64];
    size = sizeof raw;
    // With flags 0 the blob comes back raw as REG_BINARY: the 32-byte header plus "policy" in
    // UTF-8 with its null (7 bytes).
    ASSERT_EQ(api_.RegReadValue(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\Settings", u"Cohort",
                                &type, raw, &size, 0),
              0);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(size, 32u + 7u);  // "policy" in UTF-8 with its null byte
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 4), "QNRG");
}

TEST_F(QnRegAPITest, AWriteWithoutWriteAccessChangesNothing) {
    // The child must change its user ID, which only root can do, so the test is skipped otherwise.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    {
        Ambertide::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL"), 0);
    }
    zeltest::RegistryService service(root());  // other users reach the registry through it
    ASSERT_TRUE(service.started());
    // The lambda runs in a child process. Its exit status 0 means the write was refused with
    // ERROR_ACCESS_DENIED, and any other result fails the check.
    EXPECT_EQ(zeltest::RunAsNobody(root(),
                                   [] {
                                       Ostrand::QnRegAPI api;
                                       const DWORD one = 1;
                                       LONG result = api.RegWriteValue(
                                           HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL",
                                           u"Version", REG_DWORD, &one, 4, 0);
                                       return result == ERROR_ACCESS_DENIED ? 0 : 1;
                                   }),
              0);
    DWORD value = 0;
    ULONG size = 4;
    // The parent checks that the refused write did not store the value.
    EXPECT_EQ(api_.RegReadValue(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL", u"Version", nullptr,
                                &value, &size, 0),
              ERROR_FILE_NOT_FOUND);
}

}  // namespace
