// Opening a file in a folder another user could write: ZelOpenCheckedFile, its creating form
// ZelCreateCheckedFile and the checks they share with ZelSetOwnerOnlyAccess, and moves that never
// take the place of a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <windows.h>
#include <zelprotect.h>

#include "file/Files.h"
#include "support/OtherUser.h"
#include "platform/win32/file/FileTestSupport.h"

namespace {

using filetest::Exists;
using filetest::FileTest;
using filetest::ReadText;
using filetest::WriteText;

class CheckedOpenTest : public FileTest {
protected:
    // What a case puts at its path (as root, or as the test's user).
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> place;
        DWORD error;  // 0: opened
        bool needsRoot = false;
    };

    void PlaceFile(const std::string& path, mode_t mode, uid_t owner = ::geteuid()) {
        WriteText(path, "content");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    }

    // Places each case that can run here at "file <what>" and hands it to `check` with that name
    // and what was at the path (nullptr for nothing).
    void ForEachPlacedCase(const std::function<void(const Case&, const std::string& name,
                                                    const struct stat* before)>& check) {
        const bool root = ::geteuid() == 0;
        for (const Case& c : Cases()) {
            if (c.needsRoot && !root) {
                continue;
            }
            SCOPED_TRACE(c.what);
            const std::string name = std::string("file ") + c.what;
            ASSERT_NO_FATAL_FAILURE(c.place(Path(name)));
            struct stat before {};
            const bool existed = ::lstat(Path(name).c_str(), &before) == 0;
            check(c, name, existed ? &before : nullptr);
        }
    }

    // What was at the path (or nothing) is there as it was.
    void ExpectLeftAsItWas(const std::string& path, const struct stat* before) {
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after) == 0, before != nullptr);
        if (before != nullptr) {
            EXPECT_EQ(after.st_ino, before->st_ino);
            EXPECT_EQ(after.st_mode, before->st_mode);
            EXPECT_EQ(after.st_uid, before->st_uid);
        }
    }

    std::vector<Case> Cases() {
        return {
            {"own file", [&](const std::string& p) { PlaceFile(p, 0644); }, 0},
            {"own private file", [&](const std::string& p) { PlaceFile(p, 0600); }, 0},
            {"link to an own file",
             [&](const std::string& p) {
                 PlaceFile(Path("target"), 0600);
                 ASSERT_EQ(::symlink(Path("target").c_str(), p.c_str()), 0);
             },
             ERROR_CANT_RESOLVE_FILENAME},
            {"dangling link",
             [&](const std::string& p) { ASSERT_EQ(::symlink("/nowhere", p.c_str()), 0); },
             ERROR_CANT_RESOLVE_FILENAME},
            // Nobody writes to the pipe: an open that blocked would never return.
            {"pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
             ERROR_BAD_FILE_TYPE},
            {"socket", filetest::MakeSocket, ERROR_BAD_FILE_TYPE},
            {"device",
             [](const std::string& p) {
                 ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // null
             },
             ERROR_BAD_FILE_TYPE, true},
            {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
             ERROR_DIRECTORY_NOT_SUPPORTED},
            {"another user's file",
             [&](const std::string& p) { PlaceFile(p, 0600, zeltest::kNobodyId); },
             ERROR_INVALID_OWNER, true},
            {"group-writable file", [&](const std::string& p) { PlaceFile(p, 0664); },
             ERROR_INVALID_ACL},
            {"file others may write", [&](const std::string& p) { PlaceFile(p, 0646); },
             ERROR_INVALID_ACL},
            {"nothing", [](const std::string&) {}, ERROR_FILE_NOT_FOUND},
        };
    }
};

// Only the caller's own regular file that nobody else may write opens; everything else is
// refused with its own error and left exactly as it was.
TEST_F(CheckedOpenTest, OpensOnlyTheCallersOwnRegularFile) {
    ForEachPlacedCase([&](const Case& c, const std::string& name, const struct stat* before) {
        for (const DWORD access :
             {DWORD(GENERIC_READ), DWORD(GENERIC_WRITE), DWORD(GENERIC_READ | GENERIC_WRITE)}) {
            SetLastError(0);
            HANDLE file = ZelOpenCheckedFile(WPath(name).c_str(), access);
            EXPECT_EQ(GetLastError(), c.error) << access;
            EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.error == 0) << access;
            if (file != INVALID_HANDLE_VALUE) {
                char buffer[16] = {};
                DWORD read = 0;
                EXPECT_EQ(ReadFile(file, buffer, sizeof buffer, &read, nullptr) != FALSE,
                          (access & GENERIC_READ) != 0);
                if (access & GENERIC_READ) {
                    EXPECT_EQ(std::string(buffer, read), "content");
                }
                EXPECT_EQ(FlushFileBuffers(file) != FALSE, (access & GENERIC_WRITE) != 0);
                CloseHandle(file);
            }
        }
        ExpectLeftAsItWas(Path(name), before);
    });
    EXPECT_EQ(ReadText(Path("target")), "content");
    EXPECT_EQ(ZelOpenCheckedFile(WPath("missing/file").c_str(), GENERIC_READ),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    WriteText(Path("plain"), "x");
    for (const DWORD access : {DWORD(0), DWORD(GENERIC_EXECUTE), DWORD(GENERIC_ALL)}) {
        EXPECT_EQ(ZelOpenCheckedFile(WPath("plain").c_str(), access), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << access;
    }
}

// The creating form makes a missing file with exactly the mode asked, whatever the umask, and
// writes through the handle; the umask is not the only thing between the caller and others.
TEST_F(CheckedOpenTest, CreateMakesAMissingFileWithItsModeWhateverTheUmask) {
    const mode_t previous = ::umask(0);
    for (const mode_t umask : {mode_t{0}, mode_t{022}, mode_t{0277}, mode_t{0777}}) {
        for (const DWORD mode : {DWORD{0600}, DWORD{0644}, DWORD{0400}, DWORD{0755}}) {
            SCOPED_TRACE(testing::Message() << std::oct << "umask " << umask << " mode " << mode);
            const std::string name = "made " + std::to_string(umask) + " " + std::to_string(mode);
            ::umask(umask);
            HANDLE file = ZelCreateCheckedFile(WPath(name).c_str(), GENERIC_WRITE, mode);
            ::umask(0);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            DWORD written = 0;
            EXPECT_TRUE(WriteFile(file, "made", 4, &written, nullptr));
            CloseHandle(file);
            struct stat st {};
            ASSERT_EQ(::lstat(Path(name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, mode);
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(ReadText(Path(name)), "made");
        }
    }
    ::umask(previous);
}

// What is already at the path: the caller's own file keeps its content and takes the mode asked;
// everything else is refused as ZelOpenCheckedFile refuses it and left exactly as it was (a link
// that leads nowhere makes nothing where it leads).
TEST_F(CheckedOpenTest, CreateTakesOnlyTheCallersOwnFileAndGivesItTheMode) {
    ForEachPlacedCase([&](const Case& c, const std::string& name, const struct stat* before) {
        const bool made = c.error == ERROR_FILE_NOT_FOUND;
        SetLastError(0);
        HANDLE file = ZelCreateCheckedFile(WPath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0640);
        EXPECT_EQ(GetLastError(), made ? 0 : c.error);
        ASSERT_EQ(file != INVALID_HANDLE_VALUE, c.error == 0 || made);
        if (file == INVALID_HANDLE_VALUE) {
            ExpectLeftAsItWas(Path(name), before);
            return;
        }
        char buffer[16] = {};
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
        EXPECT_EQ(std::string(buffer, read), made ? "" : "content");
        CloseHandle(file);
        struct stat after {};
        ASSERT_EQ(::lstat(Path(name).c_str(), &after), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        if (before != nullptr) {
            EXPECT_EQ(after.st_ino, before->st_ino);
        }
    });
    struct stat target {};
    ASSERT_EQ(::lstat(Path("target").c_str(), &target), 0);
    EXPECT_EQ(target.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadText(Path("target")), "content");
    EXPECT_FALSE(Exists("/nowhere"));
    EXPECT_EQ(ZelCreateCheckedFile(WPath("missing/file").c_str(), GENERIC_WRITE, 0644),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// A mode others could write through, or beyond the permission bits, and a check that cannot
// hold are refused before anything is made.
TEST_F(CheckedOpenTest, CreateRefusesAModeOrCheckThatCannotHold) {
    for (const DWORD mode : {DWORD{0664}, DWORD{0646}, DWORD{04644}, DWORD{01600}, DWORD{~0u}}) {
        SetLastError(0);
        EXPECT_EQ(ZelCreateCheckedFile(WPath("refused").c_str(), GENERIC_WRITE, mode),
                  INVALID_HANDLE_VALUE)
            << std::oct << mode;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << std::oct << mode;
    }
    for (const DWORD access : {DWORD(0), DWORD(GENERIC_EXECUTE), DWORD(GENERIC_ALL)}) {
        EXPECT_EQ(ZelCreateCheckedFile(WPath("refused").c_str(), access, 0644),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << access;
    }
    using Kind = win32::FileCheck::Kind;
    const uid_t me = ::geteuid();
    const struct {
        const char* what;
        win32::FileCheck check;
    } checks[] = {
        {"made without a mode", {Kind::RegularFile, me, S_IWGRP | S_IWOTH, std::nullopt, true}},
        {"a folder made", {Kind::Folder, me, S_IWGRP | S_IWOTH, 0700, true}},
        {"a refused mode", {Kind::RegularFile, me, 077, 0640, false}},
        {"refused bits beyond 0777", {Kind::RegularFile, me, S_ISUID, std::nullopt, false}},
    };
    for (const auto& c : checks) {
        EXPECT_EQ(win32::OpenCheckedFile(Path("refused"), O_RDWR, c.check).error,
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER))
            << c.what;
    }
    EXPECT_FALSE(Exists(Path("refused")));
}

// Making a file its owner's alone goes through the same open: only the caller's own file or
// folder changes mode; another user's file and a pipe are refused and keep theirs.
TEST_F(CheckedOpenTest, OwnerOnlyAccessChangesOnlyTheCallersOwnFiles) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    ASSERT_NO_FATAL_FAILURE(PlaceFile(Path("theirs"), 0644, zeltest::kNobodyId));
    ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0666), 0);
    ASSERT_EQ(::chmod(Path("pipe").c_str(), 0666), 0);
    ASSERT_EQ(::mkdir(Path("their folder").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(Path("their folder").c_str(), 0777), 0);
    ASSERT_EQ(::chown(Path("their folder").c_str(), zeltest::kNobodyId, zeltest::kNobodyId), 0);
    ASSERT_NO_FATAL_FAILURE(PlaceFile(Path("mine"), 0666));
    const struct {
        const char* name;
        bool done;
        DWORD error;
        mode_t mode;
    } cases[] = {
        {"theirs", false, ERROR_INVALID_OWNER, 0644},
        {"pipe", false, ERROR_BAD_FILE_TYPE, 0666},
        {"their folder", false, ERROR_INVALID_OWNER, 0777},
        {"mine", true, 0, 0600},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(ZelSetOwnerOnlyAccess(WPath(c.name).c_str()) != FALSE, c.done) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        struct stat st {};
        ASSERT_EQ(::lstat(Path(c.name).c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    }
    EXPECT_EQ(ReadText(Path("theirs")), "content");
}

// A move without MOVEFILE_REPLACE_EXISTING never takes the place of what is at the target,
// whatever it is; the source stays where it was.
TEST_F(CheckedOpenTest, AMoveWithoutReplaceLeavesEveryTargetInPlace) {
    for (const Case& c : Cases()) {
        if (c.error == ERROR_FILE_NOT_FOUND || (c.needsRoot && ::geteuid() != 0)) {
            continue;
        }
        SCOPED_TRACE(c.what);
        const std::string name = std::string("target ") + c.what;
        const std::string target = Path(name);
        ASSERT_NO_FATAL_FAILURE(c.place(target));
        struct stat before {};
        ASSERT_EQ(::lstat(target.c_str(), &before), 0);
        WriteText(Path("source"), "moved");
        for (const DWORD flags :
             {DWORD(0), DWORD(MOVEFILE_WRITE_THROUGH), DWORD(MOVEFILE_COPY_ALLOWED)}) {
            EXPECT_FALSE(MoveFileExW(WPath("source").c_str(), WPath(name).c_str(), flags));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        }
        struct stat after {};
        ASSERT_EQ(::lstat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(ReadText(Path("source")), "moved");
    }
    // A free name takes the file.
    EXPECT_TRUE(MoveFileExW(WPath("source").c_str(), WPath("free").c_str(), 0));
    EXPECT_FALSE(Exists(Path("source")));
    EXPECT_EQ(ReadText(Path("free")), "moved");
}

// A file replaced as a whole (a copy over it, a profile written) is written beside it under the
// name "<target>.zelnew-<pid>" and renamed over it. Whatever was left at that name (a link planted
// by another user, a pipe, a folder, a stale file) is never written or created through: the
// replacement still lands and what the link led to is as it was.
TEST_F(CheckedOpenTest, AReplacementNeverWritesThroughWhatIsLeftAtItsNewFileName) {
    struct Leftover {
        const char* what;
        std::function<void(const std::string& at)> place;
    };
    const std::vector<Leftover> leftovers = {
        {"link to a file",
         [&](const std::string& at) {
             ASSERT_EQ(::symlink(Path("victim").c_str(), at.c_str()), 0);
         }},
        {"dangling link",
         [&](const std::string& at) {
             ASSERT_EQ(::symlink(Path("made through").c_str(), at.c_str()), 0);
         }},
        // Nobody reads the pipe: an open that blocked would never return.
        {"pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
        {"folder with a file",
         [](const std::string& at) {
             ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
             WriteText(at + "/inside", "kept");
         }},
        {"stale file", [](const std::string& at) { WriteText(at, "stale"); }},
    };
    struct Writer {
        const char* what;
        std::function<BOOL(const std::u16string& target)> write;
        const char* written;
    };
    WriteText(Path("source"), "copied");
    const std::vector<Writer> writers = {
        {"copy",
         [&](const std::u16string& target) {
             return CopyFileW(WPath("source").c_str(), target.c_str(), FALSE);
         },
         "copied"},
        {"profile",
         [](const std::u16string& target) {
             return WritePrivateProfileStringW(u"s", u"k", u"v", target.c_str());
         },
         "[s]\r\nk=v\r\n"},
    };
    for (const Writer& writer : writers) {
        for (const Leftover& leftover : leftovers) {
            SCOPED_TRACE(std::string(writer.what) + ", " + leftover.what);
            const std::string name = std::string(writer.what) + " over " + leftover.what;
            WriteText(Path(name), "");
            WriteText(Path("victim"), "victim");
            const std::string at = Path(name) + ".zelnew-" + std::to_string(::getpid());
            ASSERT_NO_FATAL_FAILURE(leftover.place(at));
            EXPECT_TRUE(writer.write(WPath(name))) << GetLastError();
            EXPECT_EQ(ReadText(Path(name)), writer.written);
            EXPECT_EQ(ReadText(Path("victim")), "victim");
            EXPECT_FALSE(Exists(Path("made through")));
            struct stat st {};
            if (::lstat(at.c_str(), &st) == 0) {
                // Only what could not be removed stays, untouched.
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(ReadText(at + "/inside"), "kept");
            }
        }
    }
}

}  // namespace
