#include "programs/runner/BusHint.h"

#include <gtest/gtest.h>

#include <string>

#include <shlobj.h>
#include <windows.h>
#include <zelidentity.h>
#include <zelmachine.h>

#include "support/InstallDir.h"
#include "support/MachineRootFixture.h"

namespace {

using Quillon::ZEL::BusFacts;
using Quillon::ZEL::ProbeBusFacts;

class BusHintTest : public zeltest::MachineTest {
protected:
    void SetUp() override { ASSERT_EQ(ZelSetUpMachine(), static_cast<DWORD>(ERROR_SUCCESS)); }

    // Stores "Install Dir" under the platform's key as `type` with `bytes` of data.
    static void SetValue(DWORD type, const void* data, DWORD bytes) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillon\\Keelbase", 0, nullptr, 0,
                                  KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(
            RegSetValueExW(key, u"Install Dir", 0, type, static_cast<const BYTE*>(data), bytes),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

// The probe reads the value the bus library's folder comes from as the machine holds it: absent
// (no key, then no value), of the wrong type, or a string; and who the caller is.
TEST_F(BusHintTest, TheProbeReadsTheInstallDirsTypeFromTheMachine) {
    BusFacts facts = ProbeBusFacts();
    EXPECT_EQ(facts.installDirRead, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(facts.userId, ZelGetCurrentUserId());
    EXPECT_NE(Quillon::ZEL::BusHintText(facts).find(u"is missing"), std::u16string::npos);

    const DWORD number = 7;
    SetValue(REG_DWORD, &number, sizeof number);
    facts = ProbeBusFacts();
    EXPECT_EQ(facts.installDirRead, ERROR_SUCCESS);
    EXPECT_EQ(facts.installDirType, static_cast<DWORD>(REG_DWORD));

    ASSERT_EQ(zeltest::SetInstallDir(u"SOFTWARE\\QUILLON\\KEELBASE", root() + "/keelbase/"),
              ERROR_SUCCESS);
    facts = ProbeBusFacts();
    EXPECT_EQ(facts.installDirRead, ERROR_SUCCESS);
    EXPECT_EQ(facts.installDirType, static_cast<DWORD>(REG_SZ));
}

}  // namespace
