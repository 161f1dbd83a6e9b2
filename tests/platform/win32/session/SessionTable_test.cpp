// The machine's session table (kept by the `session` tool) answering the layer's session calls,
// and logind's lock hint where logind runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <windows.h>
#include <zelmachine.h>
#include <wtsapi32.h>
#include <zelsessions/Sessions.h>

#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"
#include "support/SignedCopy.h"

namespace {

// Each test starts from an installed machine under root(). The tool's tests also need root, and
// skip otherwise.
class SessionTableTest : public zeltest::MachineTest {
protected:
    // A machine as an installation leaves it (the tool's reading verbs need one).
    void SetUp() override { ASSERT_EQ(ZelSetUpMachine(), 0u); }
    // The file both the session tool and the layer's WTS calls read; the layer reads it again on
    // each call, as the last tool test shows.
    std::string table() const { return root() + "/machine/sessions.ini"; }

    // Returns the tool's exit code, where 2 is a usage error and 1 a refused request; output, when
    // given, receives what it printed.
    int Tool(const std::vector<std::string>& args, std::string* output = nullptr) {
        return zeltest::RunProgram(ZEL_PATH_session, args, output);
    }

    // Writes the table directly, so a test can put in text the tool would never write. It sets
    // mode 0644 because the layer refuses tables that group or others may write. The temporary
    // stream is closed before chmod runs.
    void WriteRaw(const std::string& text) {
        std::filesystem::create_directories(root() + "/machine");
        std::ofstream(table()) << text;
        ::chmod(table().c_str(), 0644);
    }

    // SessionId starts out as a value no case asks about, so a failed query shows up as a mismatch
    // in the caller's SessionId check instead of passing silently.
    static WTSINFOEX_LEVEL1_W InfoEx(DWORD session) {
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        WTSINFOEX_LEVEL1_W info{};
        info.SessionId = 0xDEAD;
        if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSSessionInfoEx,
                                        &buffer, &bytes)) {
            EXPECT_EQ(bytes, sizeof(WTSINFOEXW));
            auto* ex = reinterpret_cast<WTSINFOEXW*>(buffer);
            EXPECT_EQ(ex->Level, 1u);
            info = ex->Data.WTSInfoExLevel1;
            WTSFreeMemory(buffer);
        }
        return info;
    }
};

TEST_F(SessionTableTest, TheToolsTableAnswersEverySessionQuestion) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the session tool is root's";
    }
    ASSERT_EQ(
        Tool({"add", "2", "root", "--console", "--display", ":7", "--xauthority", "/tmp/cookie"}),
        0);
    ASSERT_EQ(Tool({"add", "5", "nobody", "--state", "disconnected", "--locked"}), 0);

    PWTS_SESSION_INFOW list = nullptr;
    DWORD count = 0;
    // Three entries: one before the table's sessions at index 0, then sessions 2 and 5 in id
    // order.
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(list[1].SessionId, 2u);
    EXPECT_EQ(list[1].State, WTSActive);
    EXPECT_EQ(std::u16string(list[1].pWinStationName), u"Console");
    EXPECT_EQ(list[2].SessionId, 5u);
    EXPECT_EQ(list[2].State, WTSDisconnected);
    WTSFreeMemory(list);
    // Only session 2 was added with --console.
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 2u);

    // No process belongs to a session of the table.
    DWORD own = 9;
    // Preset to 9, so the check proves the call wrote 0: the test process is in no session of the
    // table.
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &own));
    EXPECT_EQ(own, 0u);

    const struct {
        DWORD session;
        LONG flags;
        const char16_t* user;
    } cases[] = {{2, WTS_SESSIONSTATE_UNLOCK, u"root"}, {5, WTS_SESSIONSTATE_LOCK, u"nobody"}};
    for (const auto& c : cases) {
        const auto info = InfoEx(c.session);
        EXPECT_EQ(info.SessionId, c.session);
        EXPECT_EQ(info.SessionFlags, c.flags) << c.session;
        EXPECT_EQ(std::u16string(info.UserName), c.user);
    }
    // Session 0 has no lock state, so its flags are unknown.
    EXPECT_EQ(InfoEx(0).SessionFlags, static_cast<LONG>(WTS_SESSIONSTATE_UNKNOWN));

    ASSERT_EQ(Tool({"lock", "2"}), 0);
    EXPECT_EQ(InfoEx(2).SessionFlags, static_cast<LONG>(WTS_SESSIONSTATE_LOCK));
    ASSERT_EQ(Tool({"unlock", "5"}), 0);
    EXPECT_EQ(InfoEx(5).SessionFlags, static_cast<LONG>(WTS_SESSIONSTATE_UNLOCK));

    std::string listing;
    // list prints one line per session in id order, with every field, including empty ones.
    ASSERT_EQ(Tool({"list"}, &listing), 0);
    EXPECT_EQ(listing,
              "2 user=root state=active console=1 display=:7 xauthority=/tmp/cookie locked=1\n"
              "5 user=nobody state=disconnected console=0 display= xauthority= locked=0\n");

    ASSERT_EQ(Tool({"remove", "2"}), 0);
    // With the console session gone, no session is the console and the call returns 0xFFFFFFFF.
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    EXPECT_FALSE(
        WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 2, WTSUserName, &buffer, &bytes));
    // A session that is not in the table fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SessionTableTest, TheToolRefusesBadRequestsAndChangesNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the session tool is root's";
    }
    ASSERT_EQ(Tool({"add", "2", "root"}), 0);
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{}, 2},
        {{"add", "2"}, 2},
        {{"add", "3", "root", "--bogus"}, 2},
        {{"frobnicate", "2"}, 2},
        {{"add", "2", "root"}, 1},  // exists
        // A session id or state the tool cannot take is a usage error, named before the table
        // is read.
        {{"add", "0", "root"}, 2},                       // 0 is the services' session
        {{"add", "x1", "root"}, 2},                      // not a number
        {{"add", "3", "root", "--state", "asleep"}, 2},  // unknown state
        {{"lock", "9"}, 1},                              // no such session
        // A user the machine does not know, and texts no table should hold, are refused
        // before the table is written: it stays readable for every later command.
        {{"add", "3", "nosuchuser"}, 1},
        {{"add", "3", std::string(100000, 'u')}, 1},
        {{"add", "3", "root", "--display", std::string(300, 'd')}, 1},
        {{"add", "3", "root", "--xauthority", "/tmp/" + std::string(5000, 'x')}, 1},
    };
    // Every case is checked against this snapshot, so a refused command must leave the table
    // exactly as it was.
    std::string before;
    ASSERT_EQ(Tool({"list"}, &before), 0);
    for (const auto& c : cases) {
        EXPECT_EQ(Tool(c.args), c.code) << (c.args.empty() ? "" : c.args[0]);
        // The refused add is run a second time only to capture its error text; being refused
        // again, it changes nothing.
        if (c.args.size() >= 3 && c.args[2] == "nosuchuser") {
            const auto run = zeltest::RunProgramCaptured(ZEL_PATH_session, c.args);
            EXPECT_NE(run.err.find("session 3 cannot be added: unknown user nosuchuser"),
                      std::string::npos)
                << run.err;
        }
        std::string after;
        ASSERT_EQ(Tool({"list"}, &after), 0);
        EXPECT_EQ(after, before);
    }
    std::string output;
    // With uid and gid 65534 and no groups, list exits 1.
    EXPECT_EQ(zeltest::RunProgram(
                  "/usr/bin/setpriv",
                  {"--reuid=65534", "--regid=65534", "--clear-groups", ZEL_PATH_session, "list"},
                  &output),
              1);
}

TEST_F(SessionTableTest, ATableRootDoesNotOwnOrOthersMayWriteIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing the table's owner needs root";
    }
    // Starts from a table as WriteRaw leaves it, owned by root with mode 0644, so the first query
    // finds the console session.
    WriteRaw("[Session 2]\nuser=root\nconsole=1\n");
    ASSERT_EQ(WTSGetActiveConsoleSessionId(), 2u);
    const struct {
        const char* what;
        uid_t owner;
        mode_t mode;
        DWORD error;
    } cases[] = {
        {"owned by a user", 65534, 0644, ERROR_ACCESS_DENIED},
        {"group may write", 0, 0664, ERROR_ACCESS_DENIED},
        {"others may write", 0, 0646, ERROR_ACCESS_DENIED},
        {"root's, read by all", 0, 0644, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        // Group 0 in every case; only the owner and the mode vary.
        ASSERT_EQ(::chown(table().c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(table().c_str(), c.mode), 0);
        PWTS_SESSION_INFOW list = nullptr;
        DWORD count = 0;
        const BOOL listed = WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count);
        // Only a table that root owns and that neither group nor others may write is read. A
        // refused table also leaves no console session.
        EXPECT_EQ(listed, c.error == ERROR_SUCCESS ? TRUE : FALSE) << c.what;
        if (listed) {
            WTSFreeMemory(list);
        } else {
            EXPECT_EQ(GetLastError(), c.error) << c.what;
            EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu) << c.what;
        }
    }
    // A link in the table's place is refused too, whatever it points at.
    const std::string real = root() + "/real.ini";
    // The real file stays root's and 0644, so only the link itself can cause the refusal.
    std::filesystem::rename(table(), real);
    std::filesystem::create_symlink(real, table());
    PWTS_SESSION_INFOW list = nullptr;
    DWORD count = 0;
    EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Each text is one kind of damage; session 2 is asked about even where it is present, since any
// damage fails the whole table rather than the damaged part.
TEST_F(SessionTableTest, ADamagedTableFailsWithInvalidData) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a table is only trusted when root owns it";
    }
    const char* damaged[] = {
        "[Session 2]\nuser=root\n[Session 2]\nuser=root\n",  // repeated id
        "[Session 0]\nuser=root\n",                          // the services' session
        "[Session two]\nuser=root\n",
        "user=root\n",  // key outside a section
        "[Session 2]\nuser=root\nlocked=yes\n",
        "[Session 2]\nuser=root\ncolour=blue\n",
        "[Session 2]\nuser=no-such-user-here\n",
    };
    for (const char* text : damaged) {
        // Replaces the whole file, so each case stands alone.
        WriteRaw(text);
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 2, WTSSessionInfoEx,
                                                 &buffer, &bytes))
            << text;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA)) << text;
    }
}

TEST_F(SessionTableTest, ADamagedTableIsListedNamedAndMendedByRemove) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the session tool is root's";
    }
    // Only the user is wrong here, so the tool can still find this section and quote it back.
    const std::string damaged = "[Session 5]\nuser=gone-user-here\nstate=active\n";
    WriteRaw("[Session 2]\nuser=root\nstate=active\n" + damaged + "[Session 6]\nuser=root\n");

    // list shows the sound sessions and names the damaged one (exit 1: the table is damaged).
    auto run = zeltest::RunProgramCaptured(ZEL_PATH_session, {"list"});
    // Exit 1 even though the sound sessions are printed, so scripts can tell that the table is
    // damaged.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("2 user=root"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("6 user=root"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("session 5: unknown user gone-user-here (session remove 5 takes it "
                           "out)"),
              std::string::npos)
        << run.err;

    // What would write around it is refused, naming it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"add", "3", "root"}, {"lock", "5"}}) {
        // Both commands are refused: the add targets a session that does not exist yet, and the
        // lock targets the damaged session itself.
        run = zeltest::RunProgramCaptured(ZEL_PATH_session, args);
        EXPECT_EQ(run.exitCode, 1) << args[0];
        EXPECT_NE(run.err.find("session 5: unknown user gone-user-here"), std::string::npos)
            << run.err;
    }

    // Removing another session keeps the damaged one as it stood; removing it mends the table.
    EXPECT_EQ(Tool({"remove", "6"}), 0);
    // remove writes the damaged section back word for word instead of dropping or rewriting it.
    EXPECT_NE(zeltest::ReadWholeFile(table()).find(damaged), std::string::npos);
    EXPECT_EQ(Tool({"remove", "5"}), 0);
    std::string listing;
    EXPECT_EQ(Tool({"list"}, &listing), 0);
    // Session 2 had no console, display or lock keys, so list shows their defaults.
    EXPECT_EQ(listing, "2 user=root state=active console=0 display= xauthority= locked=0\n");
    DWORD console = WTSGetActiveConsoleSessionId();
    EXPECT_EQ(console, 0xFFFFFFFFu);  // the layer reads the mended table again
    EXPECT_EQ(Tool({"add", "3", "root", "--console"}), 0);
    // The add takes effect at once, which shows the table is sound again.
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 3u);
}

// Runs without root but skips unless logind's session directory and the system bus socket both
// exist.
TEST(LogindLockHintTest, LockFlagsFollowLockedHint) {
    struct stat st {};
    if (::stat("/run/systemd/sessions", &st) != 0 ||
        ::stat("/run/dbus/system_bus_socket", &st) != 0) {
        GTEST_SKIP() << "systemd-logind and the system bus do not run on this machine";
    }
    // With no table, the layer falls back to logind for the session answers.
    zeltest::MachineRoot machine;  // without a table, so logind answers
    std::vector<zelsessions::Session> sessions;
    ASSERT_EQ(zelsessions::ListSessions(&sessions), 0);
    for (const auto& session : sessions) {
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session.id,
                                                WTSSessionInfoEx, &buffer, &bytes));
        const LONG flags = reinterpret_cast<WTSINFOEXW*>(buffer)->Data.WTSInfoExLevel1.SessionFlags;
        WTSFreeMemory(buffer);
        // Locked maps to LOCK, Unlocked to UNLOCK, and anything else to UNKNOWN, the same mapping
        // the layer's flags must follow.
        const LONG expected = session.lock == zelsessions::Lock::Locked
                                  ? static_cast<LONG>(WTS_SESSIONSTATE_LOCK)
                              : session.lock == zelsessions::Lock::Unlocked
                                  ? static_cast<LONG>(WTS_SESSIONSTATE_UNLOCK)
                                  : static_cast<LONG>(WTS_SESSIONSTATE_UNKNOWN);
        EXPECT_EQ(flags, expected);
        // Beyond matching, logind must report a lock hint for every session it lists.
        EXPECT_NE(session.lock, zelsessions::Lock::Unknown) << "logind answers LockedHint";
    }
}

}  // namespace
