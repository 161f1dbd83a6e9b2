// The launch in the user's session: against a test double of the wrappers (each failure, the
// clean-up on every path, the root rule), and as root against the machine's session table.
#include "helpers/CRunWinProcessAsUser.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "diagnostics/testing/LogCapture.h"
#include "support/ForkedProcess.h"
#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"
#include "support/ProgramRunner.h"

namespace {

using ETWLogging::testing::LogCapture;

// Turns a number into a distinct fake handle that the fake's expectations can compare.
HANDLE H(uintptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

// Fixed fake handles and environment block: the fake hands them out and checks that they come back
// to the right calls and are closed.
const HANDLE kUserToken = H(0x10);
const HANDLE kNewToken = H(0x20);
const HANDLE kProcess = H(0x30);
const HANDLE kThread = H(0x34);
LPVOID const kEnvironment = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x40));

// The call that fails (or hands out a null handle) in the user-context launch.
enum class Fail {
    Nothing,
    // The fake and the tests check FirstQuery through SecondQuery as a range, so these three must
    // stay adjacent and in this order.
    FirstQuery,       // the console session's token; the first active session's works
    NoActiveSession,  // … and no session is active
    SecondQuery,      // … and that session's token fails too
    // The query succeeds but hands out a null token, which the launch must treat as a failure with
    // no handle to close.
    NullUserToken,
    Duplicate,
    // The same as NullUserToken, but for the duplicated token.
    NullNewToken,
    Impersonate,
    Environment,
    Create,
};

// Every call of both launch paths, scripted by `fail`; records what the launch asked for.
class FakeCruiser : public ZelCommon::WinOSCruiser {
public:
    Fail fail = Fail::Nothing;
    DWORD sessionError = 0;  // ProcessIdToSessionId fails with it
    // These answer ProcessIdToSessionId and ZelGetCurrentUserId; uid 0 is the LocalSystem caller
    // in the Run cases.
    DWORD session = 0;
    DWORD uid = 0;
    // Counts WTSQueryUserToken calls: the first must ask for console session 1, and a retry for
    // active session 3.
    int queries = 0;
    bool impersonating = false;
    // Counts RevertToSelf and DestroyEnvironmentBlock calls; each case matches them to how far the
    // launch got.
    int reverts = 0;
    int destroyed = 0;
    // Set if a token is closed while impersonation is on; every case expects it to stay false.
    bool closedWhileImpersonating = false;
    bool userStart = false;
    bool inheritedStart = false;
    // Every closed handle in order, compared as a whole with each case's expected list.
    std::vector<HANDLE> closed;
    std::u16string application, commandLine, desktop;
    DWORD flags = 0, startupSize = 0;
    LPVOID environment = nullptr;
    // Stands in for the thread's last error; each failing call sets it before returning FALSE.
    DWORD lastError = 0;

    BOOL ProcessIdToSessionId(DWORD pid, DWORD* id) override {
        // Only the current process id 4242 is expected; a non-zero sessionError makes the lookup
        // fail with that error.
        EXPECT_EQ(pid, 4242u);
        if (sessionError != 0) {
            lastError = sessionError;
            return FALSE;
        }
        *id = session;
        return TRUE;
    }
    DWORD GetCurrentProcessId() override { return 4242; }
    DWORD ZelGetCurrentUserId() override { return uid; }
    // Every token resolves to uid 1000, the userId the launch reports after a user-context start.
    BOOL ZelGetTokenUserId(HANDLE token, LPDWORD id) override {
        EXPECT_TRUE(token == kNewToken || token == kUserToken);
        *id = 1000;
        return TRUE;
    }
    DWORD WTSGetActiveConsoleSessionId() override { return 1; }
    BOOL WTSQueryUserToken(ULONG id, PHANDLE token) override {
        ++queries;
        const bool first = queries == 1;
        EXPECT_EQ(id, first ? 1u : 3u);
        // FirstQuery, NoActiveSession and SecondQuery all fail the console query; only SecondQuery
        // also fails the retry, and NoActiveSession never gets to one.
        if ((first && fail >= Fail::FirstQuery && fail <= Fail::SecondQuery) ||
            (!first && fail == Fail::SecondQuery)) {
            *token = INVALID_HANDLE_VALUE;  // never to be closed
            lastError = first ? ERROR_NO_TOKEN : ERROR_NO_SUCH_LOGON_SESSION;
            return FALSE;
        }
        *token = fail == Fail::NullUserToken ? nullptr : kUserToken;
        return TRUE;
    }
    DWORD IsActiveSessionAvailable(DWORD& id) override {
        if (fail == Fail::NoActiveSession) {
            // With no session active, the error comes back as the return value rather than through
            // GetLastError.
            id = 0xFFFFFFFF;
            return ERROR_NO_SUCH_LOGON_SESSION;
        }
        id = 3;
        return ERROR_SUCCESS;
    }
    BOOL DuplicateTokenEx(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                          SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type,
                          PHANDLE token) override {
        // The duplicate must be a primary token at identification level with maximum access, made
        // from the session user's token.
        EXPECT_EQ(existing, kUserToken);
        EXPECT_EQ(access, static_cast<DWORD>(MAXIMUM_ALLOWED));
        EXPECT_EQ(attributes, nullptr);
        EXPECT_EQ(level, SecurityIdentification);
        EXPECT_EQ(type, TokenPrimary);
        if (fail == Fail::Duplicate) {
            *token = INVALID_HANDLE_VALUE;
            lastError = ERROR_ACCESS_DENIED;
            return FALSE;
        }
        *token = fail == Fail::NullNewToken ? nullptr : kNewToken;
        return TRUE;
    }
    BOOL ImpersonateLoggedOnUser(HANDLE token) override {
        EXPECT_EQ(token, kNewToken);
        if (fail == Fail::Impersonate) {
            lastError = ERROR_NO_IMPERSONATION_TOKEN;
            return FALSE;
        }
        impersonating = true;
        return TRUE;
    }
    BOOL RevertToSelf() override {
        ++reverts;
        impersonating = false;
        return TRUE;
    }
    BOOL CreateEnvironmentBlock(LPVOID* block, HANDLE token, BOOL inherit) override {
        EXPECT_EQ(token, kNewToken);
        EXPECT_FALSE(inherit);
        if (fail == Fail::Environment) {
            lastError = ERROR_NOT_ENOUGH_MEMORY;
            return FALSE;
        }
        *block = kEnvironment;
        return TRUE;
    }
    BOOL DestroyEnvironmentBlock(LPVOID block) override {
        EXPECT_EQ(block, kEnvironment);
        ++destroyed;
        return TRUE;
    }
    BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR app, LPWSTR line, LPSECURITY_ATTRIBUTES,
                              LPSECURITY_ATTRIBUTES, BOOL inheritHandles, DWORD creationFlags,
                              LPVOID block, LPCWSTR folder, LPSTARTUPINFOW startup,
                              LPPROCESS_INFORMATION info) override {
        // The user-context start must use the duplicated token while still impersonating, inherit
        // no handles and pass no working folder; the request is recorded even when it then fails.
        EXPECT_EQ(token, kNewToken);
        EXPECT_TRUE(impersonating);
        EXPECT_FALSE(inheritHandles);
        EXPECT_EQ(folder, nullptr);
        userStart = true;
        Record(app, line, creationFlags, startup);
        environment = block;
        desktop = startup->lpDesktop != nullptr ? startup->lpDesktop : u"<null>";
        if (fail == Fail::Create) {
            lastError = ERROR_FILE_NOT_FOUND;
            return FALSE;
        }
        *info = PROCESS_INFORMATION{kProcess, kThread, 777, 777};
        return TRUE;
    }
    BOOL CreateProcessW(LPCWSTR app, LPWSTR line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                        BOOL, DWORD creationFlags, LPVOID block, LPCWSTR, LPSTARTUPINFOW startup,
                        LPPROCESS_INFORMATION info) override {
        // The inheriting start records the same fields but answers pid 888, which tells the two
        // paths apart in the Run cases.
        inheritedStart = true;
        Record(app, line, creationFlags, startup);
        environment = block;
        *info = PROCESS_INFORMATION{kProcess, kThread, 888, 888};
        return TRUE;
    }
    BOOL CloseHandle(HANDLE handle) override {
        closed.push_back(handle);
        if (impersonating && (handle == kNewToken || handle == kUserToken)) {
            closedWhileImpersonating = true;  // tokens go only after the revert
        }
        return TRUE;
    }
    DWORD GetLastError() override { return lastError; }

private:
    // Keeps what both start calls share; a null application is recorded as "<null>" so the
    // comparison still works.
    void Record(LPCWSTR app, LPWSTR line, DWORD creationFlags, LPSTARTUPINFOW startup) {
        application = app != nullptr ? app : u"<null>";
        commandLine = line;
        flags = creationFlags;
        startupSize = startup->cb;
    }
};

// A quoted path with a blank in it: the launch must strip the quotes for the application name and
// keep them in the command line.
const std::u16string kPath = u"\"/opt/Quillon Tools/Moodwell\"";

TEST(UserContextLaunchTest, EachFailureAnswersItsErrorAndCleansUp) {
    // Each row gives the expected status, the text (which is also logged), the handles closed in
    // order, and the reverts. FirstQuery falls back to the active session and succeeds, and a
    // failed environment block is logged while the start goes on; failures before impersonation
    // close only the tokens obtained so far, newest first.
    const struct {
        Fail fail;
        DWORD result;
        const char16_t* text;  // null: unchanged
        std::vector<HANDLE> closed;
        int reverts;
    } cases[] = {
        {Fail::Nothing, 0, nullptr, {kProcess, kThread, kNewToken, kUserToken}, 1},
        {Fail::FirstQuery, 0, nullptr, {kProcess, kThread, kNewToken, kUserToken}, 1},
        {Fail::NoActiveSession, 1312, u"IsActiveSessionAvailable failed. error code: 1312", {}, 0},
        {Fail::SecondQuery, 1312, u"WTSQueryUserToken failed. error code: 1312", {}, 0},
        {Fail::NullUserToken,
         87,
         u"WTSQueryUserToken failed to get valid HANDLE. error code: 87",
         {},
         0},
        {Fail::Duplicate, 5, u"DuplicateTokenEx failed. error code: 5", {kUserToken}, 0},
        {Fail::NullNewToken,
         87,
         u"DuplicateTokenEx failed to get valid HANDLE. error code: 87",
         {kUserToken},
         0},
        {Fail::Impersonate,
         1309,
         u"ImpersonateLoggedOnUser failed. error code: 1309",
         {kNewToken, kUserToken},
         0},
        {Fail::Environment, 0, nullptr, {kProcess, kThread, kNewToken, kUserToken}, 1},
        {Fail::Create,
         2,
         u"Failed to create the process for \"/opt/Quillon Tools/Moodwell\". error code: 2",
         {kNewToken, kUserToken},
         1},
    };
    for (const auto& c : cases) {
        // The Fail value is printed with each failing check to identify the row.
        const int row = static_cast<int>(c.fail);
        LogCapture logs;
        FakeCruiser cruiser;
        cruiser.fail = c.fail;
        std::u16string text = u"untouched";
        ZelCommon::LaunchedProcess started;
        // An empty argument string and the user-context path (true) make every row take
        // CreateProcessAsUserW.
        EXPECT_EQ(cruiser.LaunchProcess(kPath, u"", true, text, &started), c.result) << row;
        // A successful or recovered launch leaves the text as it was; only a failing step writes
        // its message.
        EXPECT_EQ(text, c.text != nullptr ? c.text : u"untouched") << row;
        if (c.text != nullptr) {
            EXPECT_TRUE(logs.Contains(4, c.text)) << row;
        }
        EXPECT_EQ(cruiser.closed, c.closed) << row;
        EXPECT_EQ(cruiser.reverts, c.reverts) << row;
        EXPECT_FALSE(cruiser.impersonating) << row;
        EXPECT_FALSE(cruiser.closedWhileImpersonating) << row;
        // A block is destroyed only when one was created and the launch got as far as
        // impersonating, that is, when reverts is non-zero.
        EXPECT_EQ(cruiser.destroyed, c.fail == Fail::Environment || c.reverts == 0 ? 0 : 1) << row;
        EXPECT_EQ(started.processId, c.result == 0 ? 777u : 0u) << row;
        // A failed launch reports pid 0 and userId 0xFFFFFFFF; a started one reports the fake's
        // 777 and the token's uid 1000.
        EXPECT_EQ(started.userId, c.result == 0 ? 1000u : 0xFFFFFFFFu) << row;
        EXPECT_TRUE(logs.Contains(1, u"WinOSCruiser::LaunchProcess Start")) << row;
        EXPECT_TRUE(logs.Contains(1, u"WinOSCruiser::LaunchProcess End")) << row;
        // The console query's failure is logged with the fake's 1008 even when the retry then
        // succeeds.
        EXPECT_EQ(logs.Contains(4, u"First call to WTSQueryUserToken failed. error code = 1008."),
                  c.fail >= Fail::FirstQuery && c.fail <= Fail::SecondQuery)
            << row;
        EXPECT_EQ(logs.Contains(4, u"CreateEnvironmentBlockNew failed. error code: 8"),
                  c.fail == Fail::Environment)
            << row;
    }
}

TEST(UserContextLaunchTest, StartsTheExactFileOnTheSessionsDesktop) {
    // The application is the path without its quotes, and the command line is path and arguments
    // joined by one blank, with no blank when the arguments are empty.
    const struct {
        const char16_t* path;
        const char16_t* arguments;
        const char16_t* application;
        const char16_t* commandLine;
    } cases[] = {
        {kPath.c_str(), u"", u"/opt/Quillon Tools/Moodwell", kPath.c_str()},
        {kPath.c_str(), u"-a \"b;c\"", u"/opt/Quillon Tools/Moodwell",
         u"\"/opt/Quillon Tools/Moodwell\" -a \"b;c\""},
        {u"/opt/Moodwell", u"", u"/opt/Moodwell", u"/opt/Moodwell"},
    };
    // Each case runs through both the user-context start and the inheriting start, which must
    // build the same application and command line.
    for (const bool userContext : {true, false}) {
        for (const auto& c : cases) {
            LogCapture logs;
            FakeCruiser cruiser;
            std::u16string text;
            EXPECT_EQ(cruiser.LaunchProcess(c.path, c.arguments, userContext, text), 0u);
            EXPECT_EQ(cruiser.application, c.application);
            EXPECT_EQ(cruiser.commandLine, c.commandLine);  // no trailing blank
            // Both paths must fill in the size field of the startup structure.
            EXPECT_EQ(cruiser.startupSize, 104u);
            EXPECT_TRUE(
                logs.Contains(1, u"command line to execute " + std::u16string(c.commandLine)));
            if (userContext) {
                EXPECT_TRUE(cruiser.userStart);
                EXPECT_EQ(cruiser.flags, 0x420u);
                // The user-context start is aimed at the interactive desktop and gets the user's
                // environment block.
                EXPECT_EQ(cruiser.desktop, u"winsta0\\default");
                EXPECT_EQ(cruiser.environment, kEnvironment);
                EXPECT_TRUE(logs.Contains(1, u"Launch the process in user context"));
                EXPECT_TRUE(logs.Contains(
                    1, u"Successfully created a new process for " + std::u16string(c.path)));
            } else {
                EXPECT_TRUE(cruiser.inheritedStart);
                EXPECT_EQ(cruiser.flags, static_cast<DWORD>(CREATE_NO_WINDOW));
                EXPECT_EQ(cruiser.environment, nullptr);
                // The inheriting start passes a null block, so the child gets the caller's
                // environment, and it closes the process and thread handles it got back.
                EXPECT_EQ(cruiser.closed, (std::vector<HANDLE>{kProcess, kThread}));
                EXPECT_TRUE(
                    logs.Contains(1, u"Inherit from the session the called process is running"));
            }
        }
    }
}

TEST(RunWinProcessAsUserTest, LocalSystemAlwaysStartsAsTheSessionUserOthersOnlyAsThemselves) {
    const struct {
        const char* what;
        DWORD sessionError, session, uid;
        DWORD result;
        bool userStart, inheritedStart;
    } cases[] = {
        {"LocalSystem in the services' session", 0, 0, 0, 0, true, false},
        {"LocalSystem in a user's session", 0, 3, 0, 0, true, false},
        {"LocalSystem, session unknown", ERROR_ACCESS_DENIED, 0, 0, 0, true, false},
        {"a user in its own session", 0, 3, 1000, 0, false, true},
        {"a user, session unknown", ERROR_ACCESS_DENIED, 0, 1000, 0, false, true},
        {"a user in the services' session", 0, 0, 1000, 1314, false, false},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        FakeCruiser cruiser;
        cruiser.sessionError = c.sessionError;
        cruiser.session = c.session;
        cruiser.uid = c.uid;
        std::u16string text;
        ZelCommon::LaunchedProcess started;
        EXPECT_EQ(ZelCommon::CRunWinProcessAsUser(cruiser).Run(kPath, u"", text, &started),
                  c.result)
            << c.what;
        EXPECT_EQ(cruiser.userStart, c.userStart) << c.what;
        EXPECT_EQ(cruiser.inheritedStart, c.inheritedStart) << c.what;
        // Only the user-context path asks for a session token, so a non-zero query count goes with
        // userStart.
        EXPECT_EQ(cruiser.queries > 0, c.userStart) << c.what;
        // Pid 777 comes from the user-context start, 888 from the inheriting one, and 0 when
        // nothing started; userId is the token's 1000, the caller's own uid, or 0xFFFFFFFF.
        EXPECT_EQ(started.processId, c.userStart ? 777u : c.inheritedStart ? 888u : 0u) << c.what;
        EXPECT_EQ(started.userId, c.userStart        ? 1000u
                                  : c.inheritedStart ? c.uid
                                                     : 0xFFFFFFFF)
            << c.what;
        EXPECT_TRUE(logs.Contains(1, u"CRunWinProcessAsUser::Run Start")) << c.what;
        EXPECT_TRUE(logs.Contains(1, u"CRunWinProcessAsUser::Run End")) << c.what;
        // An unknown session is logged with the fake's error 5 but does not stop the launch.
        EXPECT_EQ(logs.Contains(2, u"Unable to get session id of the current process. Error: 5"),
                  c.sessionError != 0)
            << c.what;
        EXPECT_EQ(logs.Contains(4, u"LaunchProcess Failed to create the process."), c.result != 0)
            << c.what;
        if (c.result == 1314) {
            EXPECT_EQ(text,
                      u"Only LocalSystem may start a process in the user's session. error code: "
                      u"1314");
        }
    }
}

// The uid a check subscribes for before the launch is the one the launch starts as: the console
// user's where LocalSystem or the services' session starts it, the caller's own otherwise (before
// this was read apart, a user in its own session was refused the console user's token).
TEST(RunWinProcessAsUserTest, TheLaunchUserIdIsTheUserTheLaunchStartsAs) {
    const struct {
        const char* what;
        DWORD session, uid;
        DWORD result, launchUid;
    } cases[] = {
        {"LocalSystem in the services' session", 0, 0, 0, 1000},
        {"LocalSystem in a user's session", 3, 0, 0, 1000},
        {"a user in its own session", 3, 1001, 0, 1001},
        {"a user in the services' session", 0, 1001, 1314, 0},
    };
    for (const auto& c : cases) {
        // Separate fakes for the read and the launch, set up the same way, so the read cannot
        // change the state the launch sees.
        FakeCruiser reading, launching;
        for (FakeCruiser* cruiser : {&reading, &launching}) {
            cruiser->session = c.session;
            cruiser->uid = c.uid;
        }
        DWORD uid = 0;
        std::u16string text;
        EXPECT_EQ(ZelCommon::CRunWinProcessAsUser(reading).LaunchUserId(uid, text), c.result)
            << c.what;
        // Only a successful read leads to a launch, and the uid read beforehand must equal the
        // userId that Run reports.
        if (c.result == 0) {
            EXPECT_EQ(uid, c.launchUid) << c.what;
            ZelCommon::LaunchedProcess started;
            ASSERT_EQ(ZelCommon::CRunWinProcessAsUser(launching).Run(kPath, u"", text, &started),
                      0u)
                << c.what;
            EXPECT_EQ(started.userId, uid) << c.what;
        }
    }
}

TEST(RunWinProcessAsUserTest, AnEmptyPathStartsNothing) {
    FakeCruiser cruiser;
    std::u16string text = u"untouched";
    // An empty path is rejected with 87 before anything starts, and the text is not written.
    EXPECT_EQ(ZelCommon::CRunWinProcessAsUser(cruiser).Run(u"", u"-x", text), 87u);
    EXPECT_EQ(text, u"untouched");
    EXPECT_FALSE(cruiser.userStart || cruiser.inheritedStart);
}

// As root, on this machine: the session table names the console user, the probe reports.
class LaunchInUserSessionTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        // Starting the probe as another user needs root; without it the whole fixture is skipped.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "starting a program as another user needs root";
        }
        ::chmod(root().c_str(), 0755);
        // The drop folder is world-writable with the sticky bit (01777), so the probe, running as
        // the session's user, can write its report there.
        drop_ = root() + "/drop";
        std::filesystem::create_directories(drop_);
        ::chmod(drop_.c_str(), 01777);
        const std::string folder = root() + "/Program Files";
        std::filesystem::create_directories(folder);
        // The probe's folder name contains a blank, so the launch has to handle a quoted path.
        probe_ = folder + "/Launch Probe";
        // The caller's ZEL_LAUNCH_MARKER is set here, and the first test expects the probe not to
        // see it.
        std::filesystem::copy_file(ZEL_PATH_zel_launch_probe, probe_);
        ::setenv("ZEL_LAUNCH_MARKER", "caller", 1);
    }
    void TearDown() override { ::unsetenv("ZEL_LAUNCH_MARKER"); }

    // Widens byte by byte, which keeps ASCII text as it is.
    static std::u16string W(const std::string& text) {
        return std::u16string(text.begin(), text.end());
    }

    // The probe's report as name → value lines ("arg" lines joined by '|').
    std::map<std::string, std::string> Report(const std::string& file) {
        std::map<std::string, std::string> report;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            for (size_t at = 0; at < line.size();) {
                // On the last item, find returns npos, which min clamps to the line's end.
                const size_t end = std::min(line.find(' ', at), line.size());
                const std::string item = line.substr(at, end - at);
                const size_t eq = item.find('=');
                // A line starting with "arg=" is taken whole, blanks included, so "arg=a b"
                // followed by "arg=c" yields args "a b|c|".
                if (line.rfind("arg=", 0) == 0) {
                    report["args"] += line.substr(4) + "|";
                    break;
                }
                // Other items split at the first '=', so "uid=65534 gid=65534" stores uid and gid
                // as 65534.
                report[item.substr(0, eq)] = item.substr(eq + 1);
                at = end + 1;
            }
        }
        return report;
    }

    std::string drop_;
    std::string probe_;
};

TEST_F(LaunchInUserSessionTest, FromTheServicesSessionTheProbeRunsAsTheConsoleUser) {
    // A console session 4 for nobody, with a display and an X authority that the launch must pass
    // into the probe's environment.
    ASSERT_EQ(
        zeltest::RunProgram(ZEL_PATH_session, {"add", "4", "nobody", "--console", "--display", ":5",
                                               "--xauthority", "/run/user/65534/xauthority"}),
        0);
    const std::string out = drop_ + "/report";
    std::u16string text;
    ZelCommon::LaunchedProcess started;
    // The arguments are the report path, a quoted word with escaped quotes, a word with a
    // semicolon and a plain word; the report shows each arriving as one argument with its quotes
    // removed.
    ASSERT_EQ(ZelCommon::CRunWinProcessAsUser().Run(
                  u"\"" + W(probe_) + u"\"", u"\"" + W(out) + u"\" \"say \\\"hi\\\"\" a;b plain",
                  text, &started),
              0u)
        << std::string(text.begin(), text.end());
    // The started process reports the uid of the session's user, nobody.
    EXPECT_EQ(started.userId, 65534u);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, started.processId);
    if (process != nullptr) {  // else it has ended already
        EXPECT_EQ(WaitForSingleObject(process, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(process);
    }
    auto report = Report(out);
    EXPECT_EQ(report["uid"], "65534");
    EXPECT_EQ(report["euid"], "65534");
    EXPECT_EQ(report["gid"], "65534");
    // Only the user's own group is held, and the probe's attempt to regain root must have been
    // refused.
    EXPECT_EQ(report["groups"], "65534;");
    EXPECT_EQ(report["setuid0"], "refused");
    EXPECT_EQ(report["args"], probe_ + "|" + out + "|say \"hi\"|a;b|plain|");
    EXPECT_EQ(report["DISPLAY"], ":5");
    EXPECT_EQ(report["XAUTHORITY"], "/run/user/65534/xauthority");
    // XDG_RUNTIME_DIR must match the user's uid, and ZEL_MACHINE_ROOT must reach the probe, so it
    // works on the same test machine root.
    EXPECT_EQ(report["XDG_RUNTIME_DIR"], "/run/user/65534");
    EXPECT_EQ(report["ZEL_MACHINE_ROOT"], root());
    // The caller's marker variable must not be inherited.
    EXPECT_EQ(report["ZEL_LAUNCH_MARKER"], "<unset>");
    // Reaped by the layer: no zombie remains.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(started.processId)));
}

TEST_F(LaunchInUserSessionTest, WithoutAUserSessionNothingStarts) {
    // A disconnected session is not active, so the launch finds no session and answers 1312 before
    // starting the probe.
    ASSERT_EQ(
        zeltest::RunProgram(ZEL_PATH_session, {"add", "4", "nobody", "--state", "disconnected"}),
        0);
    const std::string out = drop_ + "/report";
    std::u16string text;
    EXPECT_EQ(ZelCommon::CRunWinProcessAsUser().Run(u"\"" + W(probe_) + u"\"",
                                                    u"\"" + W(out) + u"\"", text),
              1312u);
    EXPECT_EQ(text, u"IsActiveSessionAvailable failed. error code: 1312");
    // No report file means the probe never ran.
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(LaunchInUserSessionTest, AnotherCallerOutsideEverySessionIsRefused) {
    // The console session exists, but this caller runs as nobody outside every session, so Run
    // must answer 1314.
    ASSERT_EQ(zeltest::RunProgram(ZEL_PATH_session, {"add", "4", "nobody", "--console"}), 0);
    const std::string out = drop_ + "/report";
    const std::u16string path = u"\"" + W(probe_) + u"\"";
    const std::u16string arguments = u"\"" + W(out) + u"\"";
    // The lambda turns "Run answered 1314" into 0 and anything else into 1, and that comes back as
    // status.
    const int status = zeltest::RunAsNobody(root(), [&] {
        std::u16string text;
        return ZelCommon::CRunWinProcessAsUser().Run(path, arguments, text) == 1314 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    // The refused launch never started the probe, so no report exists.
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
