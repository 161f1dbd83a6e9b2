/*
 * Tests a Windows file API that runs on a POSIX host. Each test calls Win32 or CRT entry points
 * (CreateFileW, MoveFileExW, GetTempFileNameW, _wfopen) and the Zel* owner-only and protection
 * helpers. It then checks the outcome twice: through the API's own return value and last error,
 * and directly on disk with stat, lstat, symlink and chmod. Every test runs in the FileTest
 * fixture's scratch folder work_, which Path and WPath name files inside, while W and N convert
 * paths between narrow and UTF-16. Expected errors are read from GetLastError, so checks set it to
 * 0 first where a success must leave it untouched. Cases that need another user's files skip
 * themselves unless the test runs as root.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <vector>

#include <shlwapi.h>
#include <windows.h>
#include <zelcrt.h>
#include <zelprotect.h>

#include "file/FileHandles.h"
#include "support/ForkedProcess.h"
#include "support/OtherUser.h"
#include "platform/win32/file/FileTestSupport.h"

namespace {

using filetest::Exists;
using filetest::FileTest;
using filetest::N;
using filetest::ReadText;
using filetest::W;
using filetest::WriteText;

// Share mode 0 requests no sharing, and there are no security attributes or template file, so each
// test varies only access, disposition and flags.
HANDLE Open(const std::u16string& path, DWORD access, DWORD disposition, DWORD flags = 0) {
    return CreateFileW(path.c_str(), access, 0, nullptr, disposition, flags, nullptr);
}

class FileApiTest : public FileTest {
protected:
    // One row for ExpectModes: the name to pass, whether the call should succeed, the last error
    // it should leave, and the expected mode.
    struct ModeCase {
        const char* name;
        bool done;
        DWORD error;
        mode_t mode;  // of what the name leads to, afterwards (0: nothing there)
    };
    // Calls `call` on each name: its result, last error and the mode it leaves.
    void ExpectModes(BOOL(WINAPI* call)(LPCWSTR), const std::vector<ModeCase>& cases) {
        for (const auto& c : cases) {
            // The error is cleared first so a success that sets nothing reads back as 0, matching
            // rows with error 0.
            SetLastError(0);
            EXPECT_EQ(call(WPath(c.name).c_str()) != FALSE, c.done) << c.name;
            EXPECT_EQ(GetLastError(), c.error) << c.name;
            // A mode of 0 skips the stat, which is how a row says the name leads to nothing.
            if (c.mode != 0) {
                struct stat st {};
                // stat follows links, so a row naming a link checks the mode of the link's target,
                // not the link itself.
                ASSERT_EQ(::stat(Path(c.name).c_str(), &st), 0) << c.name;
                // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and
                // drops the file-type bits.
                EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
            }
        }
    }
};

TEST_F(FileApiTest, AcceptsBackslashesAndTheLongPathPrefix) {
    std::u16string longForm = u"\\\\?\\" + W(work_) + u"\\sub";
    ASSERT_TRUE(CreateDirectoryW(longForm.c_str(), nullptr));
    // Exactly FILE_ATTRIBUTE_DIRECTORY is expected, so a fresh folder carries no other attribute
    // bit.
    EXPECT_EQ(GetFileAttributesW(WPath("sub").c_str()), FILE_ATTRIBUTE_DIRECTORY);
    std::u16string mixed = W(work_) + u"\\sub\\f.txt";
    HANDLE h = Open(mixed, GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // win32::CloseFileHandle returns an error number rather than a BOOL: 0 means closed, and a
    // second close of the same handle returns 6.
    EXPECT_EQ(win32::CloseFileHandle(h), 0u);
    EXPECT_TRUE(Exists(Path("sub/f.txt")));
}

TEST_F(FileApiTest, FailuresCarryWindowsErrorNumbers) {
    WriteText(Path("exists.txt"), "x");
    ASSERT_EQ(::mkdir(Path("full").c_str(), 0755), 0);
    WriteText(Path("full/inner"), "x");
    // Each row pairs a failing call with the raw Win32 error number it must leave, for example 2
    // for a missing file against 3 for a missing folder on the way.
    const struct {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"open missing file",
         [&] {
             return Open(WPath("none.txt"), GENERIC_READ, OPEN_EXISTING) != INVALID_HANDLE_VALUE;
         },
         2},
        {"open in missing folder",
         [&] {
             return Open(WPath("nodir/x"), GENERIC_READ, OPEN_EXISTING) != INVALID_HANDLE_VALUE;
         },
         3},
        {"create new over existing",
         [&] {
             return Open(WPath("exists.txt"), GENERIC_WRITE, CREATE_NEW) != INVALID_HANDLE_VALUE;
         },
         80},
        {"create existing folder", [&] { return CreateDirectoryW(WPath("full").c_str(), nullptr); },
         183},
        {"create folder below missing one",
         [&] { return CreateDirectoryW(WPath("a/b").c_str(), nullptr); }, 3},
        {"remove non-empty folder", [&] { return RemoveDirectoryW(WPath("full").c_str()); }, 145},
        {"remove file as folder", [&] { return RemoveDirectoryW(WPath("exists.txt").c_str()); },
         267},
        {"delete folder as file", [&] { return DeleteFileW(WPath("full").c_str()); }, 5},
        {"delete missing file", [&] { return DeleteFileW(WPath("none").c_str()); }, 2},
        {"drive letter", [&] { return DeleteFileW(u"C:\\x.txt"); }, 3},
        {"wildcard in a new name", [&] { return CreateDirectoryW(WPath("a*b").c_str(), nullptr); },
         123},
        {"attributes of missing file",
         [&] { return GetFileAttributesW(WPath("none").c_str()) != INVALID_FILE_ATTRIBUTES; }, 2},
    };
    // Every call must return FALSE. The error is reset before each call so a stale value from an
    // earlier row cannot match by chance.
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST_F(FileApiTest, CreateAlwaysAndOpenAlwaysReportAnExistingFile) {
    // The disposition's numeric value becomes part of the file name, so the two loop passes use
    // different files and the second pass starts with nothing there.
    for (DWORD disposition : {DWORD{CREATE_ALWAYS}, DWORD{OPEN_ALWAYS}}) {
        const std::u16string path = WPath("f" + std::to_string(disposition));
        HANDLE h = Open(path, GENERIC_WRITE, disposition);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Creating a file that did not exist leaves the last error at 0, even under OPEN_ALWAYS or
        // CREATE_ALWAYS.
        EXPECT_EQ(GetLastError(), 0u);
        EXPECT_EQ(win32::CloseFileHandle(h), 0u);
        h = Open(path, GENERIC_WRITE, disposition);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Opening an existing file still succeeds, but it reports ERROR_ALREADY_EXISTS as the last
        // error.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_EQ(win32::CloseFileHandle(h), 0u);
    }
}

TEST_F(FileApiTest, WritesReadsSeeksAndTruncates) {
    HANDLE h = Open(WPath("data"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    // After the 11-byte write, seeking to offset 6 leaves exactly "world" (5 bytes) to read, even
    // though the buffer holds 16.
    EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "world");
    // The second read starts at offset 11 and finds nothing left to read.
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));  // end of file: success, 0
    EXPECT_EQ(n, 0u);
    LARGE_INTEGER to{};
    to.QuadPart = 5;
    ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    // SetEndOfFile cuts the file at the current pointer, 5, so "hello world" becomes "hello", as
    // the ReadText check after closing confirms.
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(GetFileSize(h, nullptr), 5u);
    to.QuadPart = -1;
    // A position of -1 from FILE_BEGIN is refused with ERROR_NEGATIVE_SEEK. The file keeps its 5
    // bytes.
    EXPECT_FALSE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(win32::CloseFileHandle(h), 0u);
    EXPECT_EQ(ReadText(Path("data")), "hello");
}

TEST_F(FileApiTest, HandlesCheckTheirAccessAndTheirKind) {
    WriteText(Path("r"), "abc");
    HANDLE h = Open(WPath("r"), GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    // The handle was opened for GENERIC_READ only, so writing fails with 5, access denied.
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_FALSE(FindClose(h));  // a file handle is not a search handle
    EXPECT_EQ(GetLastError(), 6u);
    // IsFileHandle reports whether the value still names an open file handle; it goes false right
    // after the first close.
    EXPECT_TRUE(win32::IsFileHandle(h));
    EXPECT_EQ(win32::CloseFileHandle(h), 0u);
    EXPECT_FALSE(win32::IsFileHandle(h));
    EXPECT_EQ(win32::CloseFileHandle(h), 6u);
    char c;
    // A closed handle fails every use with 6, the same code as the second close.
    EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), 6u);
}

TEST_F(FileApiTest, DeleteOnCloseRemovesTheFile) {
    HANDLE h = Open(WPath("temp"), GENERIC_WRITE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The file exists while the handle is open and disappears only when the handle is closed.
    EXPECT_TRUE(Exists(Path("temp")));
    EXPECT_EQ(win32::CloseFileHandle(h), 0u);
    EXPECT_FALSE(Exists(Path("temp")));
}

TEST_F(FileApiTest, UnsupportedRequestsFailLoudly) {
    // Overlapped I/O is refused outright with 50 rather than quietly opened as a synchronous
    // handle.
    HANDLE h = Open(WPath("x"), GENERIC_WRITE, CREATE_NEW, FILE_FLAG_OVERLAPPED);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 50u);
    WriteText(Path("f"), "x");
    // Only some attributes can be set; hidden is refused with the same code 50.
    EXPECT_FALSE(SetFileAttributesW(WPath("f").c_str(), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetLastError(), 50u);
}

TEST_F(FileApiTest, ReadOnlyFileCannotBeDeletedWrittenOrReplaced) {
    WriteText(Path("ro"), "keep");
    WriteText(Path("other"), "new");
    ASSERT_TRUE(SetFileAttributesW(WPath("ro").c_str(), FILE_ATTRIBUTE_READONLY));
    // A file reported as read-only also carries FILE_ATTRIBUTE_ARCHIVE.
    EXPECT_EQ(GetFileAttributesW(WPath("ro").c_str()),
              FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);

    EXPECT_FALSE(DeleteFileW(WPath("ro").c_str()));
    EXPECT_EQ(GetLastError(), 5u);
    // Both opening for writing and truncating with CREATE_ALWAYS fail with 5, even when only
    // GENERIC_READ is asked for.
    EXPECT_EQ(Open(WPath("ro"), GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_EQ(Open(WPath("ro"), GENERIC_READ, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 5u);
    // Replacing through CopyFileW or MoveFileExW is refused as well, and the final ReadText shows
    // the content "keep" was never touched.
    EXPECT_FALSE(CopyFileW(WPath("other").c_str(), WPath("ro").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_FALSE(
        MoveFileExW(WPath("other").c_str(), WPath("ro").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_EQ(ReadText(Path("ro")), "keep");

    // Setting FILE_ATTRIBUTE_NORMAL clears the read-only state, after which deleting succeeds.
    ASSERT_TRUE(SetFileAttributesW(WPath("ro").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(WPath("ro").c_str()));
}

TEST_F(FileApiTest, ReadOnlyAttributeIsSeenByAnotherProcess) {
    WriteText(Path("ro"), "x");
    ASSERT_TRUE(SetFileAttributesW(WPath("ro").c_str(), FILE_ATTRIBUTE_READONLY));
    const std::u16string path = WPath("ro");
    // The child sees only the file on disk, not this process's memory. It returns 0 only if it
    // both reads the read-only attribute and is refused the delete with 5.
    zeltest::ForkedProcess child([&](zeltest::ForkedProcess&) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        const bool refused = !DeleteFileW(path.c_str()) && GetLastError() == 5;
        return (attributes & FILE_ATTRIBUTE_READONLY) && refused ? 0 : 1;
    });
    EXPECT_EQ(child.Join(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(Path("ro").c_str(), &st), 0);
    // Read-only is kept as a cleared owner-write bit, which is why a separate process sees it.
    EXPECT_EQ(st.st_mode & S_IWUSR, 0u);  // stored as the owner-write bit
}

TEST_F(FileApiTest, CopyAndMoveFollowWindowsRules) {
    WriteText(Path("a"), "alpha");
    WriteText(Path("b"), "beta");
    // With fail-if-exists TRUE, copying onto "b" fails with 80. A refused move in the same
    // situation reports 183 instead.
    EXPECT_FALSE(CopyFileW(WPath("a").c_str(), WPath("b").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), 80u);
    EXPECT_TRUE(CopyFileW(WPath("a").c_str(), WPath("b").c_str(), FALSE));
    EXPECT_EQ(ReadText(Path("b")), "alpha");
    EXPECT_FALSE(CopyFileW(WPath("missing").c_str(), WPath("c").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), 2u);

    EXPECT_FALSE(MoveFileExW(WPath("a").c_str(), WPath("b").c_str(), 0));
    EXPECT_EQ(GetLastError(), 183u);
    // With MOVEFILE_REPLACE_EXISTING, "a" replaces "b". Both a POSIX check and PathFileExistsW
    // must then agree that "a" is gone.
    EXPECT_TRUE(MoveFileExW(WPath("a").c_str(), WPath("b").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(Exists(Path("a")));
    EXPECT_TRUE(PathFileExistsW(WPath("b").c_str()));
    EXPECT_FALSE(PathFileExistsW(WPath("a").c_str()));
}

// The Session Manager's list, as its REG_MULTI_SZ units.
std::u16string PendingRenames() {
    // Returns "<no key>" when the key cannot be opened and "<wrong type>" whenever the value's
    // type is not REG_MULTI_SZ. That includes a missing value, because type then stays 0.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return u"<no key>";
    }
    DWORD type = 0;
    DWORD bytes = 0;
    std::u16string units;
    // The first query passes no buffer and only learns the size in bytes. The string is resized to
    // half that size because each char16_t unit is two bytes, and the second query fills it.
    if (RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type, nullptr, &bytes) ==
        ERROR_SUCCESS) {
        units.resize(bytes / 2);
        RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type,
                         reinterpret_cast<BYTE*>(units.data()), &bytes);
    }
    RegCloseKey(key);
    return type == REG_MULTI_SZ ? units : u"<wrong type>";
}

TEST_F(FileApiTest, MoveAtRestartIsRecordedInTheRegistryNotDone) {
    WriteText(Path("a"), "x");
    // A null target records a deletion. Its entry is the source followed by an empty string, so
    // "a" contributes two terminators in a row.
    ASSERT_TRUE(MoveFileExW(WPath("a").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExW(WPath("b").c_str(), WPath("c").c_str(), MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExW(WPath("d").c_str(), WPath("e").c_str(),
                            MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
    // Nothing moves yet: "a" is still in place, and "b" and "d" need not even exist for the calls
    // to succeed.
    EXPECT_TRUE(Exists(Path("a")));
    // Pairs in call order: the source, then the target ("!" when it may be replaced), an empty
    // string for a deletion; the list ends with one more terminator.
    const std::u16string expected = u"\\??\\" + WPath("a") + u'\0' + u'\0' + u"\\??\\" +
                                    WPath("b") + u'\0' + u"\\??\\" + WPath("c") + u'\0' +
                                    u"\\??\\" + WPath("d") + u'\0' + u"!\\??\\" + WPath("e") +
                                    u'\0' + u'\0';
    // The exact comparison also checks call order and the trailing terminator that ends the whole
    // list.
    EXPECT_EQ(PendingRenames(), expected);
}

TEST_F(FileApiTest, OnlyRootMayRecordAMoveAtRestart) {
    // RunAsNobody switches to another user, which only root can do.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    WriteText(Path("a"), "x");
    const int status = zeltest::RunAsNobody(root(), [&] {
        // The child exits 0 only if the call fails with ERROR_ACCESS_DENIED.
        const BOOL done = MoveFileExW(WPath("a").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        return done == FALSE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    // The refused call must leave no key behind, so "<no key>" rather than an empty list is
    // expected.
    EXPECT_EQ(PendingRenames(), u"<no key>");
}

TEST_F(FileApiTest, LinkToFolderIsRemovedWithoutTouchingItsTarget) {
    ASSERT_EQ(::mkdir(Path("target").c_str(), 0755), 0);
    WriteText(Path("target/keep"), "x");
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
    const DWORD attributes = GetFileAttributesW(WPath("link").c_str());
    // A symlink to a folder is reported as a folder that is also a reparse point.
    EXPECT_EQ(attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    // The link counts as a folder, so DeleteFileW refuses it and RemoveDirectoryW must be used
    // instead.
    EXPECT_FALSE(DeleteFileW(WPath("link").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(WPath("link").c_str()));
    EXPECT_FALSE(Exists(Path("link")));
    // Removing the link must not empty or remove the folder it leads to.
    EXPECT_TRUE(Exists(Path("target/keep")));
}

// lstat reports the link itself rather than its target. A missing path yields 0, which no created
// entry in these tests has.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(FileApiTest, NewFilesAndFoldersGetTheirModesWhateverTheUmask) {
    struct Case {
        const char* what;
        std::function<bool(const std::u16string&)> create;
        mode_t mode;
    };
    // Builds a creator that opens the path with the given _wfopen mode and closes it at once,
    // succeeding only if both steps do.
    const auto stream = [](const char16_t* mode) {
        return [mode](const std::u16string& path) {
            FILE* file = _wfopen(path.c_str(), mode);
            return file != nullptr && fclose(file) == 0;
        };
    };
    const Case cases[] = {
        {"CreateDirectoryW",
         [](const std::u16string& path) { return CreateDirectoryW(path.c_str(), nullptr) != 0; },
         0755},
        {"CreateFileW",
         [](const std::u16string& path) {
             HANDLE file = Open(path, GENERIC_WRITE, CREATE_NEW);
             return file != INVALID_HANDLE_VALUE && CloseHandle(file) != 0;
         },
         0644},
        {"_wfopen w", stream(u"wb"), 0644},
        {"_wfopen x", stream(u"wbx"), 0644},
        {"_wfopen a", stream(u"a+"), 0644},
    };
    // Clearing the umask means a mode wider than expected would show up, so the 0755 and 0644
    // results must come from the API itself. Only EXPECTs follow before the restore, so the old
    // umask is always put back.
    const mode_t umask = ::umask(0);
    for (const Case& c : cases) {
        const std::string path = Path(c.what);
        EXPECT_TRUE(c.create(W(path))) << c.what;
        EXPECT_EQ(ModeOf(path), c.mode) << c.what;
    }
    WCHAR name[MAX_PATH];
    // A temp file made by GetTempFileNameW gets the same 0644 as other new files.
    EXPECT_NE(GetTempFileNameW(W(work_).c_str(), u"zel", 0, name), 0u);
    EXPECT_EQ(ModeOf(N(name)), 0644u);
    ::umask(umask);
}

TEST_F(FileApiTest, ExclusiveStreamsNeverCreateThroughALink) {
    WriteText(Path("victim"), "kept");
    ASSERT_EQ(::symlink(Path("victim").c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
    errno = 0;
    // "x" refuses any existing entry, a link to a real file included, and sets errno to EEXIST.
    EXPECT_EQ(_wfopen(WPath("link").c_str(), u"wbx"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    // A dangling link is refused too. The check that "nowhere" is absent shows the call did not
    // create the link's target.
    EXPECT_EQ(_wfopen(WPath("dangling").c_str(), u"wbx"), nullptr);
    EXPECT_FALSE(Exists(Path("nowhere")));
    EXPECT_EQ(ReadText(Path("victim")), "kept");
    // The other modes read and write as fopen does.
    FILE* file = _wfopen(WPath("plain").c_str(), u"w+b");
    ASSERT_NE(file, nullptr);
    // This implementation's fputs returns 1 on success, and the check is pinned to that value.
    EXPECT_EQ(fputs("text", file), 1);
    rewind(file);
    char buffer[8] = {};
    EXPECT_EQ(fread(buffer, 1, sizeof buffer, file), 4u);
    EXPECT_EQ(std::string(buffer), "text");
    fclose(file);
    // "z" is not a known mode letter, so the open fails with errno EINVAL.
    EXPECT_EQ(_wfopen(WPath("plain").c_str(), u"wz"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// What is at a lock file's path beforehand, and whether the file is kept or made anew.
TEST_F(FileApiTest, OwnerOnlyFilesReplaceWhatOthersCouldOpen) {
    // The "another user's file" case needs chown to the nobody id, which only root can do, so that
    // case is skipped otherwise.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> place;
        bool kept;
        bool needsRoot;
    };
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, false, false},
        {"the caller's own file",
         [](const std::string& p) {
             // Each own-file case writes "own". Keeping the file is detected by that text
             // surviving; a replacement reads as empty.
             WriteText(p, "own");
             ::chmod(p.c_str(), 0600);
         },
         true, false},
        {"the caller's own read-only file",
         [](const std::string& p) {
             // A read-only own file is still kept, yet afterwards its mode must be 0600, so the
             // call widens 0400 to owner read-write.
             WriteText(p, "own");
             ::chmod(p.c_str(), 0400);
         },
         true, false},
        {"a file others may read",
         [](const std::string& p) {
             WriteText(p, "open");
             ::chmod(p.c_str(), 0644);
         },
         false, false},
        {"a link", [&](const std::string& p) { ::symlink(Path("victim").c_str(), p.c_str()); },
         false, false},
        {"a link that leads nowhere",
         [&](const std::string& p) { ::symlink(Path("nowhere").c_str(), p.c_str()); }, false,
         false},
        {"a pipe", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, false, false},
        {"a socket", filetest::MakeSocket, false, false},
        {"another user's file",
         [](const std::string& p) {
             WriteText(p, "theirs");
             ::chmod(p.c_str(), 0600);
             ::chown(p.c_str(), zeltest::kNobodyId, zeltest::kNobodyId);
         },
         false, true},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !root) {
            continue;
        }
        // "victim" is rewritten before every case, so a case that wrote through a link would show
        // up in that same iteration.
        WriteText(Path("victim"), "kept");
        // Each case gets its own path under "lock " plus its description, so an entry left by one
        // case cannot affect the next.
        const std::string path = Path(std::string("lock ") + c.what);
        ASSERT_NO_FATAL_FAILURE(c.place(path)) << c.what;
        HANDLE file = ZelOpenOwnerOnlyFile(W(path).c_str());
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << c.what;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        // Whatever stood there before, the result is a regular file of mode 0600 owned by the
        // caller. A pipe, socket or link must therefore have been replaced, not opened.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
        EXPECT_EQ(st.st_uid, ::geteuid()) << c.what;
        EXPECT_EQ(ReadText(path), c.kept ? "own" : "") << c.what;
        EXPECT_EQ(ReadText(Path("victim")), "kept") << c.what;
        OVERLAPPED whole{};
        // Lengths of 0xFFFFFFFF low and high lock the whole 64-bit range.
        // LOCKFILE_FAIL_IMMEDIATELY turns a conflicting lock into a failure instead of a wait.
        EXPECT_TRUE(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                               0xFFFFFFFFu, 0xFFFFFFFFu, &whole))
            << c.what;
        CloseHandle(file);
    }
    // No link case may create the file its dangling target names.
    EXPECT_FALSE(Exists(Path("nowhere")));
    // A folder in its place is not removed.
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
    // A folder at the path makes the call fail rather than be replaced.
    EXPECT_EQ(ZelOpenOwnerOnlyFile(WPath("folder").c_str()), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Exists(Path("folder")));
    // A missing parent folder is reported as ERROR_PATH_NOT_FOUND, not created.
    EXPECT_EQ(ZelOpenOwnerOnlyFile(WPath("missing/lock").c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Whatever the umask made of them, a file becomes 0600 and a folder 0700; a link is refused and
// what it points to keeps its mode.
TEST_F(FileApiTest, OwnerOnlyAccessSetsTheModeOfFilesAndFoldersNeverOfALinksTarget) {
    // With the umask cleared, "folder" is really 0777. The chmod calls after the restore fix the
    // file modes regardless of the umask.
    const mode_t previous = ::umask(0);
    WriteText(Path("open"), "x");
    WriteText(Path("target"), "x");
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0777), 0);
    ::umask(previous);
    ASSERT_EQ(::chmod(Path("open").c_str(), 0666), 0);
    ASSERT_EQ(::chmod(Path("target").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
    // "open" goes from 0666 to 0600 and "folder" from 0777 to 0700. The link row's 0644 is the
    // target's mode, read through stat, and it must be unchanged.
    ExpectModes(&ZelSetOwnerOnlyAccess, {
                                            {"open", true, 0, 0600},
                                            {"folder", true, 0, 0700},
                                            {"link", false, ERROR_CANT_RESOLVE_FILENAME, 0644},
                                            {"missing", false, ERROR_FILE_NOT_FOUND, 0},
                                        });
}

// A folder an earlier version made open to all (made under a umask of 0) loses what a new folder
// does not have; a narrower one keeps its mode; a link, a file and another user's folder are
// left as they are.
TEST_F(FileApiTest, TighteningAFolderClearsOnlyWhatANewFolderLacks) {
    // The folders are made under umask 0 and then chmod-ed, so each starts with exactly the listed
    // mode. That includes the sticky bit on "sticky", which mkdir alone may not set.
    const mode_t previous = ::umask(0);
    ASSERT_EQ(::mkdir(Path("open").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(Path("sticky").c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(Path("private").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Path("target").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(Path("others").c_str(), 0777), 0);
    ::umask(previous);
    ASSERT_EQ(::chmod(Path("open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(Path("sticky").c_str(), 01777), 0);
    ASSERT_EQ(::chmod(Path("target").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(Path("others").c_str(), 0777), 0);
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
    WriteText(Path("file"), "x");
    ASSERT_EQ(::chmod(Path("file").c_str(), 0666), 0);
    const bool root = ::geteuid() == 0;
    // Only root can give "others" to nobody. Otherwise it stays the caller's own folder and is
    // tightened like "open".
    if (root) {
        ASSERT_EQ(::chown(Path("others").c_str(), zeltest::kNobodyId, zeltest::kNobodyId), 0);
    }
    // The results match masking with 0755: 0777 becomes 0755, 01777 loses its sticky bit and
    // becomes 0755, and 0700 stays 0700.
    ExpectModes(&ZelTightenFolderAccess,
                {
                    {"open", true, 0, 0755},
                    {"sticky", true, 0, 0755},
                    {"private", true, 0, 0700},
                    {"link", false, ERROR_CANT_RESOLVE_FILENAME, 0777},
                    {"file", false, ERROR_DIRECTORY, 0666},
                    {"missing", false, ERROR_FILE_NOT_FOUND, 0},
                    {"others", !root, root ? DWORD(ERROR_INVALID_OWNER) : 0u,
                     root ? mode_t(0777) : mode_t(0755)},
                });
}

// A program file is protected only when neither it nor any folder above it, as written or as
// its links resolve, is another user's or writable by others (a sticky folder aside); the
// first part that fails is named.
TEST_F(FileApiTest, OwnerProtectionCoversEveryFolderUpToTheRoot) {
    // Folders and a link must be given to nobody, which needs root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give folders to another user";
    }
    // The chmod after mkdir sets the exact mode, including bits a umask would remove and the
    // sticky bit. The chown sets the owner, with group 0.
    const auto folder = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
        ASSERT_EQ(::mkdir(Path(name).c_str(), 0755), 0) << name;
        ASSERT_EQ(::chmod(Path(name).c_str(), mode), 0) << name;
        ASSERT_EQ(::chown(Path(name).c_str(), owner, 0), 0) << name;
    };
    const auto program = [&](const std::string& name, mode_t mode = 0755) {
        WriteText(Path(name), "#!");
        ASSERT_EQ(::chmod(Path(name).c_str(), mode), 0) << name;
    };
    folder("safe", 0755);
    program("safe/prog");
    program("safe/open", 0775);
    folder("loose", 0777);
    program("loose/prog");
    folder("sticky", 01777);
    program("sticky/prog");
    folder("users", 0755, zeltest::kNobodyId);
    folder("users/inner", 0755);
    program("users/inner/prog");
    // A link in a safe folder that leads below the user's folder, and one in a loose folder
    // that leads to the safe one.
    ASSERT_EQ(::symlink(Path("users/inner").c_str(), Path("safe/via").c_str()), 0);
    ASSERT_EQ(::symlink(Path("safe").c_str(), Path("loose/via").c_str()), 0);
    // A link another user may point elsewhere, in a sticky folder, though it leads to safety.
    ASSERT_EQ(::symlink(Path("safe").c_str(), Path("sticky/users").c_str()), 0);
    // lchown changes the link itself, not "safe", so only the link belongs to nobody.
    ASSERT_EQ(::lchown(Path("sticky/users").c_str(), zeltest::kNobodyId, 0), 0);
    const struct {
        std::string path;
        DWORD error;           // 0: protected
        std::string offender;  // named on ERROR_ACCESS_DENIED
    } cases[] = {
        {Path("safe/prog"), 0, ""},
        {Path("sticky/prog"), 0, ""},
        {Path("safe/open"), ERROR_ACCESS_DENIED, Path("safe/open")},
        {Path("loose/prog"), ERROR_ACCESS_DENIED, Path("loose")},
        {Path("users/inner/prog"), ERROR_ACCESS_DENIED, Path("users")},
        {Path("safe/via/prog"), ERROR_ACCESS_DENIED, Path("users")},
        {Path("loose/via/prog"), ERROR_ACCESS_DENIED, Path("loose")},
        {Path("sticky/users/prog"), ERROR_ACCESS_DENIED, Path("sticky/users")},
        {Path("safe/missing"), ERROR_FILE_NOT_FOUND, ""},
        {"safe/prog", ERROR_BAD_PATHNAME, ""},
    };
    for (const auto& c : cases) {
        // The first unit is preset to 'x', so an empty result proves the call cleared the buffer
        // when it had nothing to name.
        WCHAR part[MAX_PATH] = {u'x'};
        SetLastError(0);
        const BOOL done = ZelCheckFileOwnerProtected(W(c.path).c_str(), part, MAX_PATH);
        EXPECT_EQ(done != FALSE, c.error == 0) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
        EXPECT_EQ(N(part), c.offender) << c.path;
        // ZelIsFileOwnerProtected must agree with the check's verdict for every path.
        EXPECT_EQ(ZelIsFileOwnerProtected(W(c.path).c_str()), done) << c.path;
    }
    WCHAR small[4] = {};
    // The offender here is the full path of "loose", which does not fit in 4 units, so the check
    // fails with ERROR_INSUFFICIENT_BUFFER.
    EXPECT_FALSE(ZelCheckFileOwnerProtected(WPath("loose/prog").c_str(), small, 4));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Without a buffer the call fails with ERROR_INVALID_PARAMETER, even for a file that is
    // protected.
    EXPECT_FALSE(ZelCheckFileOwnerProtected(WPath("safe/prog").c_str(), nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(FileApiTest, TempFileNamesAreNewFilesNeverReused) {
    std::set<std::u16string> names;
    // Each name must be new to the set, must exist, and must be empty on return.
    for (int i = 0; i < 300; ++i) {
        WCHAR name[MAX_PATH];
        const UINT unique = GetTempFileNameW(W(work_).c_str(), u"zelx", 0, name);
        ASSERT_NE(unique, 0u);
        const std::u16string text = name;
        EXPECT_TRUE(names.insert(text).second) << N(text);
        // Only the first three characters of the prefix "zelx" are used, so names start with
        // "<work_>/zel" and end in ".TMP".
        EXPECT_EQ(text.substr(0, work_.size() + 4), W(work_) + u"/zel");
        EXPECT_EQ(text.substr(text.size() - 4), u".TMP");
        EXPECT_TRUE(Exists(N(text)));
        EXPECT_EQ(ReadText(N(text)), "");
        // Deleting each file frees its name on disk. The set would still catch a name that came
        // back in a later pass.
        DeleteFileW(name);  // a deleted name is still not handed out again
    }
}

TEST_F(FileApiTest, TempFileNameWithANumberCreatesNothing) {
    WCHAR name[MAX_PATH];
    // A nonzero number is returned as given and written as four uppercase hex digits, so 0x1ab
    // becomes "ab01AB.TMP". The trailing backslash on the folder is not doubled.
    EXPECT_EQ(GetTempFileNameW((W(work_) + u"\\").c_str(), u"ab", 0x1ab, name), 0x1abu);
    EXPECT_EQ(std::u16string(name), W(work_) + u"\\ab01AB.TMP");
    // With a number supplied, no file is created.
    EXPECT_FALSE(Exists(Path("ab01AB.TMP")));
    // A folder that does not exist fails with 267 and returns 0.
    EXPECT_EQ(GetTempFileNameW(WPath("missing").c_str(), u"ab", 0, name), 0u);
    EXPECT_EQ(GetLastError(), 267u);
}

// Every user but root gets the machine's shared temporary folder (made by root, as the machine
// has it); root gets a folder of its own, which no other user can fill or plant names in.
TEST_F(FileApiTest, TempPathIsTheMachinesTempFolder) {
    WCHAR buffer[MAX_PATH];
    // The length returned excludes the terminator. The expected path ends in a slash.
    const DWORD n = GetTempPathW(MAX_PATH, buffer);
    const std::u16string expected =
        W(root() + (::geteuid() == 0 ? "/Windows/SystemTemp/" : "/Windows/Temp/"));
    EXPECT_EQ(n, expected.size());
    EXPECT_EQ(std::u16string(buffer), expected);
    // When the buffer is too small, the return value is the size needed including the terminator,
    // one more than the length returned on success.
    EXPECT_EQ(GetTempPathW(3, buffer), expected.size() + 1);  // too small: the size needed
    struct stat st {};
    ASSERT_EQ(::stat((root() + "/Windows/Temp").c_str(), &st), 0);
    // The shared folder is world-writable with the sticky bit, 01777.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    // The root-only folder and the other user's view can only be checked as root.
    if (::geteuid() != 0) {
        return;
    }
    ASSERT_EQ(::stat((root() + "/Windows/SystemTemp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    // Another user's is the shared one.
    EXPECT_EQ(zeltest::RunAsNobody(
                  root(),
                  [&] {
                      WCHAR theirs[MAX_PATH];
                      const DWORD got = GetTempPathW(MAX_PATH, theirs);
                      // A nobody child must get the shared Temp folder, not root's SystemTemp.
                      return std::u16string(theirs, got) == W(root() + "/Windows/Temp/") ? 0 : 1;
                  }),
              0);
}

TEST_F(FileApiTest, FullPathResolvesRelativePartsAgainstTheCurrentDirectory) {
    WCHAR previous[1024];
    // The current directory is saved first and restored at the end, since it is process-wide
    // state.
    ASSERT_NE(GetCurrentDirectoryW(1024, previous), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(W(work_).c_str()));
    WCHAR buffer[1024];
    LPWSTR filePart = nullptr;
    // "b\..\" cancels out and "." is dropped, so "a\b\..\.\c.txt" resolves to "<work_>/a/c.txt"
    // with forward slashes.
    const DWORD n = GetFullPathNameW(u"a\\b\\..\\.\\c.txt", 1024, buffer, &filePart);
    const std::u16string expected = W(work_ + "/a/c.txt");
    EXPECT_EQ(n, expected.size());
    EXPECT_EQ(std::u16string(buffer), expected);
    ASSERT_NE(filePart, nullptr);
    // filePart points into the buffer at the last component.
    EXPECT_EQ(std::u16string(filePart), u"c.txt");
    // A 2-unit buffer is too small, so the call returns the size needed including the terminator.
    EXPECT_EQ(GetFullPathNameW(u"x", 2, buffer, nullptr), W(work_ + "/x").size() + 1);
    ASSERT_TRUE(SetCurrentDirectoryW(previous));
}

}  // namespace
