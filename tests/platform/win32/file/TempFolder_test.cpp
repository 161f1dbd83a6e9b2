// Root's temporary folder against another user: the shared folder every user writes in can be
// filled with names by anyone, root's own cannot, and root's folder is used only when it is a
// folder of root's and not a link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <windows.h>

#include "support/OtherUser.h"
#include "platform/win32/file/FileTestSupport.h"

namespace {

using filetest::FileTest;
using filetest::W;

class TempFolderTest : public FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as another user";
        }
    }
    std::string Shared() const { return root() + "/Windows/Temp"; }
    std::string RootsOwn() const { return root() + "/Windows/SystemTemp"; }
    static std::u16string TempPath() {
        WCHAR buffer[MAX_PATH];
        const DWORD n = GetTempPathW(MAX_PATH, buffer);
        return n == 0 || n >= MAX_PATH ? std::u16string() : std::u16string(buffer, n);
    }
};

// Another user takes every temporary name of root's prefix in the shared folder, the trick that
// makes GetTempFileNameW fail there, and tries to plant a file in root's folder: root's
// temporary files are made all the same, in its own folder.
TEST_F(TempFolderTest, AnotherUserWhoFillsTheSharedFolderLeavesRootsTempFilesAlone) {
    ASSERT_EQ(TempPath(), W(RootsOwn() + "/"));
    const std::string shared = Shared();
    const std::string own = RootsOwn();
    const int planted = zeltest::RunAsNobody(root(), [&] {
        if (TempPath() != W(shared + "/")) {
            return 1;
        }
        for (unsigned number = 1; number <= 0xFFFF; ++number) {
            char name[16];
            std::snprintf(name, sizeof name, "/zel%04X.TMP", number);
            FILE* file = std::fopen((shared + name).c_str(), "wx");
            if (file == nullptr) {
                return 2;
            }
            std::fclose(file);
        }
        // Root's folder takes nothing of theirs and shows them nothing.
        if (std::fopen((own + "/zel0001.TMP").c_str(), "wx") != nullptr ||
            ::access(own.c_str(), R_OK | X_OK) == 0) {
            return 3;
        }
        return 0;
    });
    ASSERT_EQ(planted, 0);

    // In the shared folder every name is taken: a root process working there would fail.
    WCHAR name[MAX_PATH];
    EXPECT_EQ(GetTempFileNameW(W(shared).c_str(), u"zel", 0, name), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    // Root's own folder is untouched by it.
    const std::u16string temp = TempPath();
    ASSERT_EQ(temp, W(own + "/"));
    ASSERT_NE(GetTempFileNameW(temp.c_str(), u"zel", 0, name), 0u);
    const std::string made = filetest::N(name);
    EXPECT_EQ(made.rfind(own + "/zel", 0), 0u) << made;
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(own)) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// What stands at the name of root's folder is used only when it is a folder of root's; anything
// else is refused and left as it is. (Only root can put something there: the check keeps a
// mistake or an older machine from sending root's files to another user.)
TEST_F(TempFolderTest, RootsFolderIsUsedOnlyWhenItIsRootsAndNotALink) {
    const std::string own = RootsOwn();
    const std::string elsewhere = root() + "/elsewhere";
    const struct {
        const char* what;
        bool link;
        uid_t owner;
        mode_t mode;
        DWORD error;  // ERROR_SUCCESS: used, its mode made 0700
    } cases[] = {
        {"root's folder, opened to others", false, 0, 0777, ERROR_SUCCESS},
        {"a folder of another user's", false, zeltest::kNobodyId, 0700, ERROR_INVALID_OWNER},
        {"a link to another user's folder", true, zeltest::kNobodyId, 0777,
         ERROR_CANT_RESOLVE_FILENAME},
        {"a link to a folder of root's", true, 0, 0755, ERROR_CANT_RESOLVE_FILENAME},
    };
    ASSERT_FALSE(TempPath().empty());  // makes Windows
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(own);
        std::filesystem::remove_all(elsewhere);
        const std::string folder = c.link ? elsewhere : own;
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.link) {
            ASSERT_EQ(::symlink(elsewhere.c_str(), own.c_str()), 0);
        }
        SetLastError(0);
        const std::u16string temp = TempPath();
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_EQ(temp, W(own + "/"));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            continue;
        }
        EXPECT_EQ(temp, u"");
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(st.st_mode & 07777, c.mode);  // left as it is
        EXPECT_EQ(st.st_uid, c.owner);
    }
}

}  // namespace
