// Contract tests of global atoms: machine-wide names, found without regard to case.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include "support/MachineRootFixture.h"

namespace {

class GlobalAtomTest : public zeltest::MachineTest {};

TEST_F(GlobalAtomTest, AddedAtomIsFoundByEveryProcessOfTheMachine) {
    EXPECT_EQ(GlobalFindAtomW(u"67136527-5D6B-4AC9-865B-3E392E982420"), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    const pid_t child = fork();
    if (child == 0) {
        _exit(GlobalAddAtomW(u"67136527-5D6B-4AC9-865B-3E392E982420") != 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const ATOM found = GlobalFindAtomW(u"67136527-5d6b-4ac9-865b-3e392e982420");
    EXPECT_GE(found, 0xC000);
    EXPECT_EQ(GlobalAddAtomW(u"67136527-5D6B-4AC9-865B-3E392E982420"), found);
}

TEST_F(GlobalAtomTest, RejectsBadNames) {
    EXPECT_EQ(GlobalAddAtomW(nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GlobalAddAtomW(u""), 0);
    EXPECT_EQ(GlobalAddAtomW(std::u16string(256, u'a').c_str()), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GlobalAddAtomW(u"#12"), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

}  // namespace
