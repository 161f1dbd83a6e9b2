// Contract tests of global atoms: machine-wide names, found without regard to case.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "support/ForkedProcess.h"
#include "support/MachineRootFixture.h"

namespace {

// The fixture gives each test a machine root. Atoms added by one process of that machine are
// expected to be found by the others.
class GlobalAtomTest : public zeltest::MachineTest {};

// Before the child runs, the name is unknown with ERROR_FILE_NOT_FOUND. The child adds it, and the
// parent then finds it through a lowercase spelling. String atoms lie at 0xC000 or above, and
// adding an existing name returns the same atom.
TEST_F(GlobalAtomTest, AddedAtomIsFoundByEveryProcessOfTheMachine) {
    EXPECT_EQ(GlobalFindAtomW(u"67136527-5D6B-4AC9-865B-3E392E982420"), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    zeltest::ForkedProcess child([](zeltest::ForkedProcess&) {
        return GlobalAddAtomW(u"67136527-5D6B-4AC9-865B-3E392E982420") != 0 ? 0 : 1;
    });
    ASSERT_EQ(child.Join(), 0);
    const ATOM found = GlobalFindAtomW(u"67136527-5d6b-4ac9-865b-3e392e982420");
    EXPECT_GE(found, 0xC000);
    EXPECT_EQ(GlobalAddAtomW(u"67136527-5D6B-4AC9-865B-3E392E982420"), found);
}

// null, empty and 256-unit names are refused. "#12", the integer form, is refused with
// ERROR_NOT_SUPPORTED rather than treated as a name.
TEST_F(GlobalAtomTest, RejectsBadNames) {
    EXPECT_EQ(GlobalAddAtomW(nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GlobalAddAtomW(u""), 0);
    EXPECT_EQ(GlobalAddAtomW(std::u16string(256, u'a').c_str()), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GlobalAddAtomW(u"#12"), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// A name reads back as it was first added, from any process and cut to the buffer; integer
// atoms read as "#<n>"; an atom nobody added is an invalid handle.
TEST_F(GlobalAtomTest, NamesReadBackAsFirstAdded) {
    zeltest::ForkedProcess child([](zeltest::ForkedProcess&) {
        return GlobalAddAtomW(u"Trusted-List-Changed") != 0 ? 0 : 1;
    });
    ASSERT_EQ(child.Join(), 0);
    // Adding under another case returns the child's atom, and its name keeps the child's spelling.
    const ATOM atom = GlobalAddAtomW(u"TRUSTED-LIST-CHANGED");
    ASSERT_NE(atom, 0);
    // size counts units including the terminator. Size 8 gives the 7 units "Trusted" with
    // ERROR_INSUFFICIENT_BUFFER, and size 1 gives only the terminator. atom ^ 1 flips the low bit
    // to get an atom nobody added.
    const struct {
        ATOM atom;
        int size;
        UINT length;
        std::u16string name;
        DWORD error;
    } cases[] = {
        {atom, 64, 20, u"Trusted-List-Changed", ERROR_SUCCESS},
        {atom, 8, 7, u"Trusted", ERROR_INSUFFICIENT_BUFFER},
        {atom, 1, 0, u"", ERROR_INSUFFICIENT_BUFFER},
        {123, 64, 4, u"#123", ERROR_SUCCESS},
        {static_cast<ATOM>(atom ^ 1), 64, 0, u"", ERROR_INVALID_HANDLE},
        {0, 64, 0, u"", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        char16_t buffer[64];
        // The buffer is filled with 'x', so the expected name matches only if the call wrote its
        // own terminator.
        std::fill(std::begin(buffer), std::end(buffer), u'x');
        // 0xFFFF is set first, so even ERROR_SUCCESS must be written by the call itself.
        SetLastError(0xFFFF);
        EXPECT_EQ(GlobalGetAtomNameW(c.atom, buffer, c.size), c.length) << c.atom;
        EXPECT_EQ(std::u16string(buffer), c.name) << c.atom;
        EXPECT_EQ(GetLastError(), c.error) << c.atom;
    }
    char16_t buffer[4];
    // A zero size is an invalid parameter, and a null buffer returns 0.
    EXPECT_EQ(GlobalGetAtomNameW(atom, buffer, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GlobalGetAtomNameW(atom, nullptr, 4), 0u);
}

}  // namespace
