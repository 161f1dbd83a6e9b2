/*
 * Tests the Windows-style file system helpers against real folders of an emulated machine. Each
 * test gets a fresh work folder under the machine root, which SetUp also makes the process's
 * current directory, so relative paths and dot names resolve inside it. Calls go through the
 * UTF-16 API with backslashes or forward slashes. Results are then checked through POSIX lstat on
 * forward-slash paths, so a symbolic link is seen as itself and never as its target.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "foundation/FileSystemFunctions.h"
#include "foundation/HelperFunctions.h"
#include "support/MachineRootFixture.h"

namespace {

using namespace Ambertide;

// Short name for helper::ToWString, the UTF-8 to UTF-16 conversion that turns the POSIX paths
// built here into the wide paths the functions under test take.
std::u16string W(const std::string& s) {
    return helper::ToWString(s);
}

// Uses lstat rather than stat, so a link whose target is gone still counts as existing. A test
// that expects a link removed would otherwise pass when only its target had gone.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Creates or truncates the file and writes one byte. The temporary stream is closed at the end of
// the statement, so the file is complete before the next line runs.
void Touch(const std::string& path) {
    std::ofstream(path) << "x";
}

// A fresh machine with a work folder that is also the current directory for the test.
class FileSystemFunctionsTest : public zeltest::MachineTest {
protected:
    // The order matters. The work folder must exist before chdir, and the old directory is saved
    // before the change so TearDown can go back to it. An ASSERT failure here stops the test
    // before its body runs.
    void SetUp() override {
        work_ = root() + "/work";
        ASSERT_EQ(::mkdir(work_.c_str(), 0755), 0);
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        previous_ = cwd;
        ASSERT_EQ(::chdir(work_.c_str()), 0);
    }
    // Goes back to the saved directory so the next test does not start inside this test's work
    // folder.
    void TearDown() override { ASSERT_EQ(::chdir(previous_.c_str()), 0); }
    // Gives the POSIX path inside the work folder, used for lstat and Touch. WPath gives the same
    // path in UTF-16 for the functions under test.
    std::string Path(const std::string& name) const { return work_ + "/" + name; }
    std::u16string WPath(const std::string& name) const { return W(Path(name)); }

    std::string work_;
    std::string previous_;
};

// An existing folder counts as success but still sets error to 183. Empty and null paths fail with
// 87, so error is written on success as well as on failure.
TEST_F(FileSystemFunctionsTest, ExistingFolderIsSuccessWith183) {
    DWORD error = 0;
    EXPECT_TRUE(CreateDirectoryPath(W(work_).c_str(), &error));
    EXPECT_EQ(error, 183u);
    EXPECT_FALSE(CreateDirectoryPath(u"", &error));
    EXPECT_EQ(error, 87u);
    EXPECT_FALSE(CreateDirectoryPath(nullptr, &error));
    EXPECT_EQ(error, 87u);
}

// error starts at 99 so the test can see that a success overwrites it with 0. Relative names,
// including a chain of three levels, are created under the current directory that SetUp chose.
TEST_F(FileSystemFunctionsTest, RelativePathsResolveAgainstTheCurrentDirectory) {
    DWORD error = 99;
    EXPECT_TRUE(CreateDirectoryPath(u"single", &error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(Exists(Path("single")));
    EXPECT_TRUE(CreateDirectoryPath(u"a\\b\\c", &error));  // not from the root of a drive
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(Exists(Path("a/b/c")));
}

TEST_F(FileSystemFunctionsTest, CreatesEveryMissingLevelAlsoInTheLongForm) {
    const std::u16string longForm = u"\\\\?\\" + W(work_) + u"\\x\\y\\z";
    EXPECT_EQ(CreateDirectoryTree(longForm.c_str()), 0u);
    EXPECT_TRUE(IsDirectory(WPath("x/y/z").c_str()));
    EXPECT_TRUE(CreateDirectoryPath((W(work_) + u"/p/q").c_str()));
    EXPECT_TRUE(Exists(Path("p/q")));
    // "file" is a regular file, so building "file\sub" has to stop there. CreateDirectoryTree
    // returns its error code as the result, 3 here, where success is 0.
    Touch(Path("file"));
    EXPECT_EQ(CreateDirectoryTree((W(work_) + u"\\file\\sub").c_str()), 3u);  // a file in the way
}

TEST_F(FileSystemFunctionsTest, IsDirectoryIsFileAndIsRegularFile) {
    Touch(Path("f"));
    // Creates a link to a name that does not exist. lstat sees the link, but IsRegularFile is
    // expected to answer false for it.
    ASSERT_EQ(::symlink(Path("missing").c_str(), Path("dangling").c_str()), 0);
    EXPECT_TRUE(IsDirectory(W(work_).c_str()));
    EXPECT_FALSE(IsDirectory(WPath("f").c_str()));
    EXPECT_TRUE(IsFile(WPath("f").c_str()));
    EXPECT_FALSE(IsFile(W(work_).c_str()));
    EXPECT_TRUE(IsRegularFile(WPath("f").c_str()));
    EXPECT_FALSE(IsRegularFile(WPath("dangling").c_str()));
    EXPECT_FALSE(IsDirectory(u""));
    EXPECT_FALSE(IsFile(nullptr));
}

// All four calls return false and "keep" survives: a folder with only a trailing backslash, ".", a
// bare "*.*", and a mask that matches no file.
TEST_F(FileSystemFunctionsTest, DeleteFilesRefusesPatternsWithoutAMask) {
    Touch(Path("keep"));
    EXPECT_FALSE(DeleteFiles((W(work_) + u"\\").c_str(), true));
    EXPECT_FALSE(DeleteFiles(u".", true));
    EXPECT_FALSE(DeleteFiles(u"*.*", true));
    EXPECT_FALSE(DeleteFiles((W(work_) + u"\\*.db").c_str(), true));  // nothing matches
    EXPECT_TRUE(Exists(Path("keep")));
}

// "*.*" in the work folder removes both files whatever the case of their extension. With recursion
// off, the subfolder and the file inside it stay.
TEST_F(FileSystemFunctionsTest, DeleteFilesWithoutRecursionKeepsSubfolders) {
    Touch(Path("a.txt"));
    Touch(Path("b.TXT"));
    ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
    Touch(Path("sub/inner.txt"));
    EXPECT_TRUE(DeleteFiles((W(work_) + u"\\*.*").c_str(), false));
    EXPECT_FALSE(Exists(Path("a.txt")));
    EXPECT_FALSE(Exists(Path("b.TXT")));
    EXPECT_TRUE(Exists(Path("sub/inner.txt")));
}

// DeleteFileW refuses the read-only file. The whole tree still going shows that
// DeleteDirectoryTree removes a file that DeleteFileW alone cannot.
TEST_F(FileSystemFunctionsTest, DeleteDirectoryTreeDeletesReadOnlyFiles) {
    ASSERT_TRUE(CreateDirectoryPath(WPath("tree/deep/er").c_str()));
    Touch(Path("tree/deep/ro"));
    ASSERT_TRUE(SetFileAttributesW(WPath("tree/deep/ro").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(DeleteFileW(WPath("tree/deep/ro").c_str()));  // the file function refuses it
    EXPECT_TRUE(DeleteDirectoryTree(WPath("tree").c_str()));
    EXPECT_FALSE(Exists(Path("tree")));
}

// A path to a file is not a tree, so it is refused and the file kept. ".." from the work folder
// names the machine root, and it is refused too.
TEST_F(FileSystemFunctionsTest, DeleteDirectoryTreeOfAFileDeletesNothing) {
    Touch(Path("f"));
    EXPECT_FALSE(DeleteDirectoryTree(WPath("f").c_str()));
    EXPECT_TRUE(Exists(Path("f")));
    EXPECT_FALSE(DeleteDirectoryTree(u".."));
}

// Names that stand for no folder of their own: refused, and the current folder (the work
// folder, which holds a file) stays.
TEST_F(FileSystemFunctionsTest, NoNameOrTheDotNamesAreNoFolderToTestOrDelete) {
    Touch(Path("kept"));
    // The cast gives the braced list one element type, const char16_t*, for nullptr and the
    // literals alike. shown labels each failure, since a null pointer cannot be printed as text.
    for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"", u".", u".."}) {
        const std::string shown = name == nullptr ? "null" : "'" + helper::ToUTF8(name) + "'";
        EXPECT_FALSE(DirectoryExists(name)) << shown;
        EXPECT_FALSE(DeleteDirectoryTree(name)) << shown;
        EXPECT_TRUE(Exists(Path("kept"))) << shown;
    }
    EXPECT_TRUE(DirectoryExists(W(work_).c_str()));
    EXPECT_FALSE(DirectoryExists(WPath("kept").c_str()));
    EXPECT_FALSE(DirectoryExists(WPath("missing").c_str()));
}

// Sets up three links: one to a folder and one to a file, both inside the tree, and one that is
// itself the path given. Only the links may go. The files under target surviving shows the walk
// did not follow the folder link.
TEST_F(FileSystemFunctionsTest, LinksInATreeAreRemovedNotEntered) {
    ASSERT_TRUE(CreateDirectoryPath(WPath("target/inside").c_str()));
    Touch(Path("target/inside/precious"));
    Touch(Path("target-file"));
    ASSERT_TRUE(CreateDirectoryPath(WPath("tree").c_str()));
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("tree/folder-link").c_str()), 0);
    ASSERT_EQ(::symlink(Path("target-file").c_str(), Path("tree/file-link").c_str()), 0);
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("top-link").c_str()), 0);

    EXPECT_TRUE(DeleteDirectoryTree(WPath("tree").c_str()));
    EXPECT_FALSE(Exists(Path("tree")));
    // top-link points at a folder, yet DeleteDirectoryTree on it succeeds and removes only the
    // link.
    EXPECT_TRUE(DeleteDirectoryTree(WPath("top-link").c_str()));
    EXPECT_FALSE(Exists(Path("top-link")));
    EXPECT_TRUE(Exists(Path("target/inside/precious")));
    EXPECT_TRUE(Exists(Path("target-file")));
}

// GetCurrentFolder must equal the work folder set in SetUp, in forward-slash form.
// SplitFolderAndName with null splits the running program's path, and folder starts as "untouched"
// to show it gets overwritten.
TEST_F(FileSystemFunctionsTest, CurrentFolderAndModuleSplit) {
    EXPECT_EQ(GetCurrentFolder(), W(work_));
    std::u16string folder = u"untouched";
    std::u16string name;
    ASSERT_TRUE(SplitFolderAndName(nullptr, folder, name));
    char self[4096];
    // readlink adds no terminator, so the string is built from the returned length n.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    const std::string path(self, static_cast<size_t>(n));
    // Joining the two parts with "/" must give the full program path back, so folder keeps no
    // trailing slash and name no leading one.
    EXPECT_EQ(folder + u"/" + name, W(path));
    EXPECT_EQ(name, u"foundation_tests");
}

}  // namespace
