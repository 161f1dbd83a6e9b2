// What a program started in a user's session gets: the session's desktop in its environment
// block, the user's default block when none is given, the one desktop name a session has, and
// no way back to root.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <linux/securebits.h>
#include <map>
#include <string>

#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>
#include <zelidentity.h>

#include "session/Sessions.h"
#include "support/ForkedProcess.h"
#include "support/MachineRootFixture.h"
#include "support/WideText.h"

namespace {

using zeltest::W;

using Variables = std::map<std::u16string, std::u16string>;

// Checks what a program started as a session's user receives: its environment block, its desktop,
// and whether it may run at all. UserLaunchTest installs TableSessions with one session, 2, owned
// by uid 65534 with display ":7" and an xauthority path. It also sets a caller-only marker and
// DISPLAY=":99", so the tests can tell the caller's values from the session's values. SessionToken
// gives a primary token for that user and Run starts sh with it. Run turns a failed start into a
// negative number, so it cannot be mistaken for an exit code. DropFolder gives the started program
// a place it can write to.
class TableSessions final : public win32::SessionSource {
public:
    std::vector<win32::SessionRecord> sessions;
    // Pids that are not listed resolve to session 0.
    std::map<pid_t, DWORD> processSessions;

    win32::Result<std::vector<win32::SessionRecord>> Sessions() override {
        return win32::Result<std::vector<win32::SessionRecord>>::Ok(sessions);
    }
    win32::Result<DWORD> SessionOfProcess(pid_t pid) override {
        auto it = processSessions.find(pid);
        return win32::Result<DWORD>::Ok(it == processSessions.end() ? 0 : it->second);
    }
    // Fixed at 2, the id of the only session the fixture installs.
    DWORD ActiveConsoleSession() override { return 2; }
};

// Parses a UTF-16 environment block the same way as the Sessions tests: NUL-terminated
// "NAME=value" entries, ending at an empty one.
Variables ReadBlock(const void* block) {
    Variables variables;
    for (auto* p = static_cast<const char16_t*>(block); *p != 0;) {
        std::u16string entry(p);
        variables[entry.substr(0, entry.find(u'='))] = entry.substr(entry.find(u'=') + 1);
        p += entry.size() + 1;
    }
    return variables;
}

class UserLaunchTest : public zeltest::MachineTest {
protected:
    UserLaunchTest() : sessions_(std::make_shared<TableSessions>()) {
        win32::SessionRecord session;
        session.id = 2;
        session.state = WTSActive;
        session.hasUser = true;
        session.uid = 65534;
        session.winStationName = "Console";
        // The display and xauthority are expected to appear in blocks built for this session, in
        // place of the caller's own values.
        session.display = ":7";
        session.xauthority = "/run/session/xauthority";
        sessions_->sessions = {session};
        // Kept so the destructor can restore it, together with unsetting the two variables set
        // next.
        previous_ = win32::SetSessionSource(sessions_);
        ::setenv("ZEL_LAUNCH_MARKER", "caller", 1);
        ::setenv("DISPLAY", ":99", 1);
    }
    ~UserLaunchTest() override {
        win32::SetSessionSource(previous_);
        ::unsetenv("ZEL_LAUNCH_MARKER");
        ::unsetenv("DISPLAY");
    }

    // A primary token of session 2's user (root only).
    HANDLE SessionToken() {
        HANDLE user = nullptr;
        HANDLE primary = nullptr;
        // Duplicated to a primary token because CreateProcessAsUserW refuses impersonation tokens.
        // The user token is closed here, and the caller must close the primary token it gets back.
        EXPECT_TRUE(WTSQueryUserToken(2, &user));
        EXPECT_TRUE(DuplicateTokenEx(user, MAXIMUM_ALLOWED, nullptr, SecurityIdentification,
                                     TokenPrimary, &primary));
        CloseHandle(user);
        return primary;
    }

    // Runs "sh -c <script>" with the token and waits for it; its exit code, or -1.
    static long long Run(HANDLE token, const std::u16string& script, LPVOID environment = nullptr,
                         const char16_t* desktop = nullptr) {
        // The application name is null, so the command line is parsed. The script sits inside
        // double quotes and must not contain unescaped quotes.
        std::u16string line = u"/bin/sh -c \"" + script + u"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // Null and empty desktops are passed through unchanged; which names are accepted is
        // decided by the call, as the desktop test shows.
        startup.lpDesktop = const_cast<LPWSTR>(desktop);
        PROCESS_INFORMATION info{};
        if (!CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE,
                                  CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS, environment,
                                  nullptr, &startup, &info)) {
            // A failed start is coded as -(error) - 1000. For example, ERROR_ACCESS_DENIED (5)
            // gives -1005. No real exit code, which is an unsigned DWORD, can be that negative.
            return -static_cast<long long>(GetLastError()) - 1000;
        }
        WaitForSingleObject(info.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        return code;
    }

    // A folder the session's user may write to.
    std::string DropFolder() {
        const std::string out = root() + "/drop";
        std::filesystem::create_directories(out);
        ::chmod(root().c_str(), 0755);
        ::chmod(out.c_str(), 01777);
        return out;
    }

    TableSessions& sessions() { return *sessions_; }

private:
    std::shared_ptr<TableSessions> sessions_;
    std::shared_ptr<win32::SessionSource> previous_;
};

TEST_F(UserLaunchTest, EnvironmentBlockCarriesTheSessionsDesktopAndTheMachineRoot) {
    // The caller's own token, put in session 2: no root needed.
    sessions().processSessions[::getpid()] = 2;
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // In both modes the session's ":7" replaces the caller's ":99". The caller's marker appears
    // only when the caller's environment is inherited.
    for (const BOOL inherit : {FALSE, TRUE}) {
        LPVOID block = nullptr;
        ASSERT_TRUE(CreateEnvironmentBlock(&block, token, inherit));
        Variables variables = ReadBlock(block);
        DestroyEnvironmentBlock(block);
        EXPECT_EQ(variables[u"DISPLAY"], u":7") << inherit;
        EXPECT_EQ(variables[u"XAUTHORITY"], u"/run/session/xauthority") << inherit;
        // ZEL_MACHINE_ROOT carries the fixture's machine root into every block.
        EXPECT_EQ(variables[u"ZEL_MACHINE_ROOT"], W(root())) << inherit;
        EXPECT_EQ(variables.count(u"ZEL_LAUNCH_MARKER"), inherit ? 1u : 0u) << inherit;
    }
    // A session without a display adds none, and the caller's does not leak in.
    sessions().sessions[0].display.clear();
    sessions().sessions[0].xauthority.clear();
    LPVOID block = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&block, token, FALSE));
    Variables variables = ReadBlock(block);
    DestroyEnvironmentBlock(block);
    EXPECT_EQ(variables.count(u"DISPLAY"), 0u);
    EXPECT_EQ(variables.count(u"XAUTHORITY"), 0u);
    EXPECT_EQ(variables[u"ZEL_MACHINE_ROOT"], W(root()));
    // Preset to 12345, so a call that writes nothing would show.
    DWORD uid = 12345;
    EXPECT_TRUE(ZelGetTokenUserId(token, &uid));
    EXPECT_EQ(uid, static_cast<DWORD>(::geteuid()));
    CloseHandle(token);
    // Once the handle is closed, the same call fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(ZelGetTokenUserId(token, &uid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(UserLaunchTest, OnlyTheSessionsOneDesktopIsAccepted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "starting a program as a session's user needs root";
    }
    HANDLE token = SessionToken();
    const struct {
        const char16_t* desktop;
        long long result;
    } cases[] = {
        {nullptr, 0},
        {u"", 0},
        {u"winsta0\\default", 0},
        {u"WinSta0\\Default", 0},
        {u"winsta0\\winlogon", -1000 - ERROR_NOT_SUPPORTED},
        {u"default", -1000 - ERROR_NOT_SUPPORTED},
    };
    // Null, empty, and "winsta0\default" in any letter case all start the program. Any other
    // desktop, with or without a window station part, is refused with ERROR_NOT_SUPPORTED (-1050)
    // before anything runs.
    for (const auto& c : cases) {
        EXPECT_EQ(Run(token, u"exit 0", nullptr, c.desktop), c.result)
            << (c.desktop ? std::string(c.desktop,
                                        c.desktop + std::char_traits<char16_t>::length(c.desktop))
                          : "null");
    }
    CloseHandle(token);
}

TEST_F(UserLaunchTest, WithoutAnEnvironmentAnotherUserGetsItsOwnDefaultBlock) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "starting a program as a session's user needs root";
    }
    HANDLE token = SessionToken();
    const std::string out = DropFolder() + "/environment";
    // No environment is passed. The program is expected to get the user's default block, not the
    // caller's: no marker, USER=nobody, and the session's DISPLAY instead of ":99".
    EXPECT_EQ(Run(token, u"env > " + W(out)), 0);
    std::ifstream in(out);
    std::map<std::string, std::string> variables;
    for (std::string line; std::getline(in, line);) {
        // Each line of env output is split at its first '='.
        variables[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    EXPECT_EQ(variables.count("ZEL_LAUNCH_MARKER"), 0u);
    EXPECT_EQ(variables["USER"], "nobody");
    EXPECT_EQ(variables["DISPLAY"], ":7");
    EXPECT_EQ(variables["ZEL_MACHINE_ROOT"], root());
    CloseHandle(token);
}

TEST_F(UserLaunchTest, AChildThatCouldRegainRootEndsWithoutRunningTheProgram) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "starting a program as a session's user needs root";
    }
    const std::string out = DropFolder() + "/ran";
    // In a child of the test: with the set-uid fix-up switched off, a process keeps its
    // capabilities across setuid, so the started program's process could become root again.
    zeltest::ForkedProcess keepsCapabilities([&](zeltest::ForkedProcess&) {
        // Exit code 77 means the secure bits could not be set, and the parent turns it into a
        // skip.
        if (::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0) != 0) {
            return 77;
        }
        // The child is still root at this point, so it can get the session token.
        HANDLE token = SessionToken();
        const long long result = Run(token, u"touch " + W(out));
        // The start is expected to be refused with ERROR_ACCESS_DENIED, that is -1005 from Run.
        return result == -1000 - ERROR_ACCESS_DENIED ? 0 : 1;
    });
    const int status = keepsCapabilities.Join();
    if (status == 77) {
        GTEST_SKIP() << "this machine does not let root change its secure bits";
    }
    EXPECT_EQ(status, 0);
    // The file's absence shows that the program never ran, not just that it failed.
    EXPECT_FALSE(std::filesystem::exists(out));
    // The same start from an ordinary root process runs the program.
    HANDLE token = SessionToken();
    // Same token and script, but from the test process itself, where the secure bits were not
    // changed.
    EXPECT_EQ(Run(token, u"touch " + W(out)), 0);
    EXPECT_TRUE(std::filesystem::exists(out));
    CloseHandle(token);
}

}  // namespace
