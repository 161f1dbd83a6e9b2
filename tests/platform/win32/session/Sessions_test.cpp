// Sessions, tokens and environment blocks, through an injected session source.
#include "session/Sessions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include "support/ForkedProcess.h"
#include "support/OtherUser.h"
#include "support/MachineRootFixture.h"

namespace {

// Runs the Win32-style session, token and environment calls against a fake session source instead
// of the machine's real sessions. SessionsTest installs a FakeSessions through SetSessionSource in
// its constructor and puts back the previous source in its destructor. Each test fills the fake's
// fields and then checks what the API calls report. The last two tests use the real mapping and a
// no-session source without the fixture: logind names to session numbers, and what a machine
// without logind shows.
class FakeSessions final : public win32::SessionSource {
public:
    // Returned as-is by Sessions(); the tests expect the services session 0 to be listed in
    // addition to these.
    std::vector<win32::SessionRecord> sessions;
    // Keyed by POSIX pid; a pid that is not listed resolves to session 0 rather than to a failure.
    std::map<pid_t, DWORD> processSessions;
    // Left at kNoSession, WTSGetActiveConsoleSessionId is expected to answer 0xFFFFFFFF.
    DWORD console = win32::kNoSession;
    // Any nonzero value makes Sessions() fail with that code, which the enumeration call is
    // expected to pass on as its last error.
    DWORD failWith = 0;

    win32::Result<std::vector<win32::SessionRecord>> Sessions() override {
        if (failWith != 0) {
            return win32::Result<std::vector<win32::SessionRecord>>::Fail(failWith);
        }
        return win32::Result<std::vector<win32::SessionRecord>>::Ok(sessions);
    }
    win32::Result<DWORD> SessionOfProcess(pid_t pid) override {
        auto it = processSessions.find(pid);
        return win32::Result<DWORD>::Ok(it == processSessions.end() ? 0 : it->second);
    }
    DWORD ActiveConsoleSession() override { return console; }
};

class SessionsTest : public zeltest::MachineTest {
protected:
    // Installed before any test body runs; the source it replaces is kept so the destructor can
    // put it back.
    SessionsTest() : fake_(std::make_shared<FakeSessions>()) {
        previous_ = win32::SetSessionSource(fake_);
    }
    // Restores the earlier source so later tests, including those that do not use this fixture, do
    // not see this fake.
    ~SessionsTest() override { win32::SetSessionSource(previous_); }

    FakeSessions& fake() { return *fake_; }

    // Every record built here has a user, so the "no user" case comes only from session 0.
    static win32::SessionRecord Session(DWORD id, WTS_CONNECTSTATE_CLASS state, uid_t uid,
                                        const char* station) {
        win32::SessionRecord record;
        record.id = id;
        record.state = state;
        record.hasUser = true;
        record.uid = uid;
        record.winStationName = station;
        return record;
    }

private:
    std::shared_ptr<FakeSessions> fake_;
    std::shared_ptr<win32::SessionSource> previous_;
};

TEST_F(SessionsTest, EnumerationListsTheServicesSessionFirstThenUserSessions) {
    // Given as 7 then 2, and no session 0 is supplied; the listing below is expected as 0, 2, 7
    // with three entries.
    fake().sessions = {Session(7, WTSConnected, 1000, "RDP-Tcp#7"),
                       Session(2, WTSActive, 0, "Console")};
    PWTS_SESSION_INFOW list = nullptr;
    DWORD count = 0;
    // The fifth argument is the version; 1 is accepted, and 2 is rejected further down with
    // ERROR_INVALID_PARAMETER.
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
    ASSERT_EQ(count, 3u);
    const struct {
        DWORD id;
        WTS_CONNECTSTATE_CLASS state;
        const char16_t* station;
    } expected[] = {{0, WTSDisconnected, u"Services"},
                    {2, WTSActive, u"Console"},
                    {7, WTSConnected, u"RDP-Tcp#7"}};
    for (DWORD i = 0; i < count; ++i) {
        EXPECT_EQ(list[i].SessionId, expected[i].id);
        EXPECT_EQ(list[i].State, expected[i].state);
        // pWinStationName is compared as a char16_t string, so the wide type here is 16-bit.
        EXPECT_EQ(std::u16string(list[i].pWinStationName), expected[i].station);
    }
    WTSFreeMemory(list);

    EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &list, &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // From here the fake's Sessions() fails, and the enumeration hands its error code through
    // unchanged.
    fake().failWith = ERROR_NOT_ENOUGH_MEMORY;
    EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(SessionsTest, SessionInformationOfAUserSession) {
    fake().sessions = {Session(2, WTSActive, 0, "Console")};
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    ASSERT_TRUE(
        WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 2, WTSUserName, &buffer, &bytes));
    // Uid 0 resolves to "root"; bytes counts UTF-16 units including the terminator: 5 units × 2
    // bytes = 10.
    EXPECT_EQ(std::u16string(buffer), u"root");
    EXPECT_EQ(bytes, 10u);
    WTSFreeMemory(buffer);
    ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 2, WTSConnectState, &buffer,
                                            &bytes));
    // For WTSConnectState the buffer holds the state enum, not text.
    EXPECT_EQ(*reinterpret_cast<WTS_CONNECTSTATE_CLASS*>(buffer), WTSActive);
    WTSFreeMemory(buffer);
    ASSERT_TRUE(
        WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 0, WTSUserName, &buffer, &bytes));
    // Session 0 has no user and reports an empty name rather than an error.
    EXPECT_EQ(std::u16string(buffer), u"");
    WTSFreeMemory(buffer);

    EXPECT_FALSE(
        WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 9, WTSUserName, &buffer, &bytes));
    // Id 9 is not among the fake's sessions, so the query fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(
        WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 2, WTSIdleTime, &buffer, &bytes));
    // Information classes other than those above are refused with ERROR_NOT_SUPPORTED.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(SessionsTest, ConsoleSessionAndProcessSessionsComeFromTheSource) {
    // Checked before console is set, so this is the kNoSession answer.
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
    fake().console = 3;
    fake().processSessions[::getpid()] = 3;
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 3u);
    DWORD session = 0;
    // The current process's id reaches the fake's map under the entry stored for getpid().
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(session, 3u);
}

TEST_F(SessionsTest, LocalNamesBelongToTheSessionOfTheProcess) {
    fake().processSessions[::getpid()] = 4;
    // An unprefixed name is local to a session and lands in root()/kernel/objects/session-4, the
    // folder for the session the fake gives this process.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"ZelPerSession");
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(std::filesystem::exists(root() + "/kernel/objects/session-4/ZelPerSession"));
    // Moving the process to session 5 makes the same name resolve in another session's folder, so
    // the open finds nothing.
    fake().processSessions[::getpid()] = 5;
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"ZelPerSession"), nullptr);
    CloseHandle(event);
}

TEST_F(SessionsTest, UserTokenOnlyForASessionWithAUser) {
    fake().sessions = {Session(2, WTSActive, 0, "Console")};
    // Without root, even a session with a user is refused with ERROR_PRIVILEGE_NOT_HELD, and the
    // rest of the test is skipped.
    if (::geteuid() != 0) {
        HANDLE token = nullptr;
        EXPECT_FALSE(WTSQueryUserToken(2, &token));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
        GTEST_SKIP() << "tokens of other sessions need root";
    }
    const struct {
        DWORD session;
        DWORD error;
    } cases[] = {{0, ERROR_NO_TOKEN}, {9, ERROR_NO_TOKEN}, {2, ERROR_SUCCESS}};
    for (const auto& c : cases) {
        HANDLE token = nullptr;
        EXPECT_EQ(WTSQueryUserToken(c.session, &token), c.error == ERROR_SUCCESS ? TRUE : FALSE);
        EXPECT_EQ(GetLastError(), c.error) << c.session;
        if (token != nullptr) {
            CloseHandle(token);
        }
    }
    // A forked child that drops to nobody is refused for privilege; exit 10 means the drop itself
    // failed.
    zeltest::ForkedProcess unprivileged([](zeltest::ForkedProcess&) {
        if (!zeltest::BecomeNobody()) {
            return 10;
        }
        HANDLE token = nullptr;
        return !WTSQueryUserToken(2, &token) && GetLastError() == ERROR_PRIVILEGE_NOT_HELD ? 0 : 1;
    });
    EXPECT_EQ(unprivileged.Join(), 0);
}

TEST_F(SessionsTest, ProgramStartedAsTheSessionUserRunsWithThatUsersIdsAndEnvironment) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    // The session user is uid 65534, which the checks below expect to be named "nobody".
    fake().sessions = {Session(2, WTSActive, 65534, "Console")};
    HANDLE user = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(2, &user));
    HANDLE primary = nullptr;
    // Duplicated as a primary token because CreateProcessAsUserW refuses impersonation tokens, as
    // the end of this test checks.
    ASSERT_TRUE(DuplicateTokenEx(user, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                 TokenPrimary, &primary));
    LPVOID environment = nullptr;
    // FALSE builds the block from the user alone, so $USER in the child comes from the session
    // user and not from the caller.
    ASSERT_TRUE(CreateEnvironmentBlock(&environment, primary, FALSE));

    const std::string out = root() + "/drop";
    std::filesystem::create_directories(out);
    // The root folder gets 0755 so nobody can get through it, and drop gets 01777 (sticky,
    // writable by everyone) so the child can write its result file.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(out.c_str(), 01777), 0);
    const std::string result = out + "/ids";
    // The shell writes three lines to the file: the uid, the gid, and then $USER. Each byte of the
    // path is widened to one UTF-16 unit.
    std::u16string line = u"sh -c \"id -u > " + std::u16string(result.begin(), result.end()) +
                          u"; id -g >> " + std::u16string(result.begin(), result.end()) +
                          u"; echo $USER >> " + std::u16string(result.begin(), result.end()) +
                          u"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessAsUserW(primary, u"/bin/sh", line.data(), nullptr, nullptr, FALSE,
                                     CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment,
                                     nullptr, &startup, &info))
        << GetLastError();
    // A 10-second limit, so a child that never ends fails the test instead of hanging it.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 0u);
    std::ifstream in(result);
    std::string uid, gid, name;
    in >> uid >> gid >> name;
    EXPECT_EQ(uid, "65534");
    EXPECT_EQ(gid, std::to_string(65534));
    EXPECT_EQ(name, "nobody");
    EXPECT_EQ(::getuid(), 0u);  // the caller itself stays as it was
    DestroyEnvironmentBlock(environment);

    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);

    // An impersonation token cannot start a program.
    HANDLE impersonation = nullptr;
    ASSERT_TRUE(DuplicateTokenEx(user, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                 TokenImpersonation, &impersonation));
    EXPECT_FALSE(CreateProcessAsUserW(impersonation, u"/bin/true", nullptr, nullptr, nullptr, FALSE,
                                      0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_TOKEN_TYPE));
    CloseHandle(impersonation);
    CloseHandle(user);
    CloseHandle(primary);
}

TEST_F(SessionsTest, EnvironmentBlockOfAUser) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    LPVOID block = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&block, token, FALSE));
    std::map<std::u16string, std::u16string> variables;
    // The block is a run of NUL-terminated "NAME=value" strings ending with an empty string. An
    // entry without '=' makes find return npos, so the whole entry becomes both the name and the
    // value.
    for (auto* p = static_cast<const char16_t*>(block); *p != 0;) {
        std::u16string entry(p);
        variables[entry.substr(0, entry.find(u'='))] = entry.substr(entry.find(u'=') + 1);
        p += entry.size() + 1;
    }
    EXPECT_TRUE(variables.count(u"HOME"));
    EXPECT_TRUE(variables.count(u"PATH"));
    const std::string uid = std::to_string(::geteuid());
    // Built from the effective uid: for example, uid 1000 gives /run/user/1000.
    EXPECT_EQ(variables[u"XDG_RUNTIME_DIR"],
              u"/run/user/" + std::u16string(uid.begin(), uid.end()));
    DestroyEnvironmentBlock(block);
    // A null output pointer is refused.
    EXPECT_FALSE(CreateEnvironmentBlock(nullptr, token, FALSE));
    CloseHandle(token);
}

TEST_F(SessionsTest, TokenFunctionsRefuseOtherHandles) {
    // An event handle is not a token, and each token function is expected to refuse it with
    // ERROR_INVALID_HANDLE.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE copy = nullptr;
    EXPECT_FALSE(DuplicateTokenEx(event, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                  TokenPrimary, &copy));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ImpersonateLoggedOnUser(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    LPVOID block = nullptr;
    EXPECT_FALSE(CreateEnvironmentBlock(&block, event, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
}

TEST_F(SessionsTest, ImpersonationOfTheOwnUserAndRevert) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
    EXPECT_TRUE(ImpersonateLoggedOnUser(token));
    EXPECT_TRUE(RevertToSelf());
    // A second revert, made while nothing is being impersonated, also succeeds.
    EXPECT_TRUE(RevertToSelf());
    CloseHandle(token);
}

TEST(SessionNumberTest, LogindIdsGetStableNumbers) {
    // Numeric logind ids keep their number ("417" gives 417). Other names, such as "c1", get a
    // number that stays the same across calls, differs from the one for "c2", and is never 0.
    EXPECT_EQ(win32::SessionNumberForName("2"), 2u);
    EXPECT_EQ(win32::SessionNumberForName("417"), 417u);
    const DWORD greeter = win32::SessionNumberForName("c1");
    EXPECT_EQ(greeter, win32::SessionNumberForName("c1"));
    EXPECT_NE(greeter, win32::SessionNumberForName("c2"));
    EXPECT_NE(greeter, 0u);
    EXPECT_NE(win32::SessionNumberForName("0"), 0u);  // 0 stays the services' session
}

TEST(NoSessionSourceTest, OnlyTheServicesSessionWithoutLogind) {
    // Installed by hand because this test has no fixture; the previous source is put back at the
    // end.
    auto previous = win32::SetSessionSource(win32::MakeNoSessionSource());
    PWTS_SESSION_INFOW list = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(list[0].SessionId, 0u);
    // The only session, the services session, is not active.
    EXPECT_NE(list[0].State, WTSActive);
    WTSFreeMemory(list);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
    DWORD session = 9;
    // Preset to 9, so the check shows that the call really writes 0.
    EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(session, 0u);
    // Only root gets as far as the no-token answer; as shown above, a non-root caller is refused
    // for privilege first.
    if (::geteuid() == 0) {
        HANDLE token = nullptr;
        EXPECT_FALSE(WTSQueryUserToken(1, &token));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
    }
    win32::SetSessionSource(previous);
}

}  // namespace
