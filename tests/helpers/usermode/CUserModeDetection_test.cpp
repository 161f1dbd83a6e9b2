// The user-mode tests against a test double of the wrappers, and against a real desktop (Xvfb
// and the desktop simulator) and the machine's session table.
#include "helpers/usermode/CUserModeDetection.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "support/DesktopSim.h"
#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"

namespace {

using ETWLogging::testing::LogCapture;

// Turns a small integer into a distinct window handle. The fake only compares these handles.
HWND H(uintptr_t id) {
    return reinterpret_cast<HWND>(id);
}

// Replaces the session query, the version tests and the window calls; counts what it hands out
// and what comes back.
class FakeDetection : public Messaging::CUserModeDetection {
public:
    // Makes the session query return FALSE.
    bool queryFails = false;
    // Makes the query succeed with a null buffer and 0 bytes.
    bool emptyAnswer = false;
    LONG flags = WTS_SESSIONSTATE_LOCK;
    BOOL windows7 = TRUE;
    BOOL windows8 = TRUE;
    // handedOut and freed count the buffers given out and released, so a test can check that each
    // one was freed.
    int handedOut = 0;
    int freed = 0;
    // The session and class of the last query are recorded for the tests to check.
    DWORD queriedSession = 0;
    WTS_INFO_CLASS queriedClass = WTSSessionId;

    // By default the foreground window is class "Appl", 1920x1080 at the origin, the same size as
    // the screen, so it counts as full screen.
    HWND foreground = H(0x10);
    int classNameResult = 5;
    std::u16string className = u"Appl";
    HWND shell = H(0x20);
    HWND desktop = H(0x30);
    HWND taskbar = nullptr;
    RECT screen{0, 0, 1920, 1080};
    RECT window{0, 0, 1920, 1080};
    std::u16string taskbarClass;
    // "<null>" is also what FindWindowW records for a null name, so the check that it holds ""
    // shows an empty name was passed.
    std::u16string taskbarName = u"<null>";

    BOOL WTSQuerySessionInformationW(HANDLE, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                     LPWSTR* buffer, DWORD* bytes) override {
        queriedSession = sessionId;
        queriedClass = infoClass;
        if (queryFails) {
            return FALSE;
        }
        if (emptyAnswer) {
            *buffer = nullptr;
            *bytes = 0;
            return TRUE;
        }
        // Each answer is a fresh level-1 WTSINFOEXW. WTSFreeMemory deletes it, which keeps the
        // counts balanced.
        auto* info = new WTSINFOEXW{};
        info->Level = 1;
        info->Data.WTSInfoExLevel1.SessionFlags = flags;
        ++handedOut;
        *buffer = reinterpret_cast<LPWSTR>(info);
        *bytes = sizeof(WTSINFOEXW);
        return TRUE;
    }
    void WTSFreeMemory(PVOID memory) override {
        ++freed;
        delete static_cast<WTSINFOEXW*>(memory);
    }
    BOOL IsWindows7OrGreater() override { return windows7; }
    BOOL IsWindows8OrGreater() override { return windows8; }

    HWND GetForegroundWindow() override { return foreground; }
    int GetClassNameW(HWND, LPWSTR name, int count) override {
        // The code under test must offer a 256-character buffer.
        EXPECT_EQ(count, 256);
        // The text is copied whatever the result is, so a return of 0 can simulate a failed call.
        std::memcpy(name, className.c_str(), (className.size() + 1) * sizeof(WCHAR));
        return classNameResult;
    }
    HWND GetShellWindow() override { return shell; }
    HWND GetDesktopWindow() override { return desktop; }
    HWND FindWindowW(LPCWSTR cls, LPCWSTR name) override {
        taskbarClass = cls;
        taskbarName = name == nullptr ? u"<null>" : name;
        return taskbar;
    }
    // The desktop window's rectangle is the screen; every other window gets the window rectangle.
    BOOL GetWindowRect(HWND which, LPRECT rect) override {
        *rect = which == desktop ? screen : window;
        return TRUE;
    }
};

class UserModeFakeTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        // The session table is written with the session tool, which needs root.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the session table is trusted only when root writes it";
        }
        ASSERT_EQ(zeltest::RunProgram(ZEL_PATH_session, {"add", "4", "root", "--console"}), 0);
    }
};

// On Windows 7 without 8 the flags are read the other way round, so UNLOCK gives 1 and LOCK gives
// 0. On Windows 8 they are read directly. Unknown gives 0 on both. Older than 7 with LOCK gives 1.
TEST_F(UserModeFakeTest, LockFlagsReadByWindowsVersion) {
    const struct {
        const char* what;
        BOOL windows7, windows8;
        LONG flags;
        INT32 answer;
    } cases[] = {
        {"Windows 7, flags 1 mean locked", TRUE, FALSE, WTS_SESSIONSTATE_UNLOCK, 1},
        {"Windows 7, flags 0 mean unlocked", TRUE, FALSE, WTS_SESSIONSTATE_LOCK, 0},
        {"Windows 7, unknown", TRUE, FALSE, static_cast<LONG>(WTS_SESSIONSTATE_UNKNOWN), 0},
        {"Windows 8, locked", TRUE, TRUE, WTS_SESSIONSTATE_LOCK, 1},
        {"Windows 8, unlocked", TRUE, TRUE, WTS_SESSIONSTATE_UNLOCK, 0},
        {"Windows 8, unknown", TRUE, TRUE, static_cast<LONG>(WTS_SESSIONSTATE_UNKNOWN), 0},
        {"older than 7, locked", FALSE, FALSE, WTS_SESSIONSTATE_LOCK, 1},
    };
    for (const auto& c : cases) {
        FakeDetection detection;
        detection.windows7 = c.windows7;
        detection.windows8 = c.windows8;
        detection.flags = c.flags;
        EXPECT_EQ(detection.DetectLockedScreen(), c.answer) << c.what;
        EXPECT_EQ(detection.queriedSession, 4u) << c.what;
        EXPECT_EQ(detection.queriedClass, WTSSessionInfoEx) << c.what;
        EXPECT_EQ(detection.freed, detection.handedOut) << c.what;
    }
}

// A failed query and an empty answer both give -1 and an error line. In the empty case nothing was
// handed out, so freed stays 0.
TEST_F(UserModeFakeTest, AFailedOrEmptySessionQueryGivesMinusOne) {
    const struct {
        bool fails, empty;
        const char16_t* line;
    } cases[] = {{true, false, u"WTSQuerySessionInformationNew failed."},
                 {false, true, u"dwBytes == 0 &&  lpBuffer == nullptr."}};
    for (const auto& c : cases) {
        LogCapture log;
        FakeDetection detection;
        detection.queryFails = c.fails;
        detection.emptyAnswer = c.empty;
        EXPECT_EQ(detection.DetectLockedScreen(), -1);
        EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.line));
        EXPECT_EQ(detection.freed, detection.handedOut);
    }
}

// The screen is 1920x1080. A 1920x1040 window therefore gives 0, and a class-name call returning 0
// gives -1. The shell, desktop, taskbar and WorkerW windows give 0 even when they cover the
// screen.
TEST_F(UserModeFakeTest, FullScreenByRectanglesAndWindowKinds) {
    const struct {
        const char* what;
        bool noForeground;
        int classNameResult;
        const char16_t* className;
        bool isShell, isDesktop, isTaskbar;
        RECT window;
        INT32 answer;
    } cases[] = {
        {"covers the screen", false, 5, u"Appl", false, false, false, {0, 0, 1920, 1080}, 1},
        {"beside a taskbar", false, 5, u"Appl", false, false, false, {0, 0, 1920, 1040}, 0},
        {"no foreground window", true, 5, u"Appl", false, false, false, {0, 0, 1920, 1080}, 0},
        {"class name fails", false, 0, u"", false, false, false, {0, 0, 1920, 1080}, -1},
        {"the shell window", false, 5, u"Progm", true, false, false, {0, 0, 1920, 1080}, 0},
        {"WorkerW", false, 7, u"WorkerW", false, false, false, {0, 0, 1920, 1080}, 0},
        {"the desktop window", false, 5, u"Deskt", false, true, false, {0, 0, 1920, 1080}, 0},
        {"the taskbar itself", false, 5, u"Shell", false, false, true, {0, 0, 1920, 1080}, 0},
    };
    for (const auto& c : cases) {
        LogCapture log;
        FakeDetection detection;
        detection.foreground = c.noForeground ? nullptr : H(0x10);
        detection.classNameResult = c.classNameResult;
        detection.className = c.className;
        // Giving the shell, desktop or taskbar handle the foreground's value makes the foreground
        // that kind of window.
        if (c.isShell) {
            detection.shell = detection.foreground;
        }
        if (c.isDesktop) {
            detection.desktop = detection.foreground;
        }
        if (c.isTaskbar) {
            detection.taskbar = detection.foreground;
        }
        detection.window = c.window;
        EXPECT_EQ(detection.DetectFullScreen(), c.answer) << c.what;
        if (c.noForeground) {
            EXPECT_TRUE(log.Contains(ETWLogging::LevelNormal, u"No foreground window.")) << c.what;
        }
        if (c.classNameResult == 0) {
            EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"GetClassNameNew is failed."));
        }
    }
    // With the defaults, the taskbar is looked up by the class Shell_TrayWnd.
    FakeDetection detection;
    detection.DetectFullScreen();
    EXPECT_EQ(detection.taskbarClass, u"Shell_TrayWnd");
    EXPECT_EQ(detection.taskbarName, u"");  // an empty name, not a null one
}

// Real sessions, real desktop.
class UserModeDesktopTest : public zeltest::DesktopMachineTest {
protected:
    UserModeDesktopTest() : DesktopMachineTest(ZEL_PATH_zel_desktop_sim) {}

    // Sends "activate <id>" to the desktop simulator's window manager and returns its reply, which
    // is "ok" on success.
    std::string Activate(unsigned long long id) {
        return desktop_->Wm("activate " + std::to_string(id));
    }
};

TEST_F(UserModeDesktopTest, FullScreenOnARealDesktop) {
    Messaging::CUserModeDetection detection;
    EXPECT_EQ(detection.DetectFullScreen(), 0);  // nothing in front

    auto app = desktop_->Open({
        "class=Player,geometry=1920x1080+0+0",                // covers the screen
        "class=Editor,geometry=1920x1040+0+0",                // "maximised" beside a dock
        "class=Dock,type=dock,geometry=1920x40+0+1040",       //
        "class=Tiny,states=fullscreen,geometry=300x200+5+5",  // flagged, but small
        "class=Shell,type=desktop,geometry=1920x1080+0+0",    // the shell window
        "class=WorkerW,geometry=1920x1080+0+0",               // the desktop's worker window
        "class=Right,geometry=960x1080+960+0",                // covers the right monitor
    });
    // Ids come back in the order the windows were opened; there must be 7 before they are indexed.
    ASSERT_EQ(app->ids().size(), 7u);
    const auto& id = app->ids();
    const struct {
        const char* what;
        size_t active;
        INT32 answer;
    } cases[] = {
        {"covering and active", 0, 1},
        {"maximised beside a dock", 1, 0},
        {"small, flagged", 3, 0},
        {"the shell window", 4, 0},
        {"WorkerW", 5, 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Activate(id[c.active]), "ok");
        EXPECT_EQ(detection.DetectFullScreen(), c.answer) << c.what;
    }
    // A covering window that is not active does not count.
    ASSERT_EQ(desktop_->Wm("raise " + std::to_string(id[0])), "ok");
    ASSERT_EQ(Activate(id[1]), "ok");
    EXPECT_EQ(detection.DetectFullScreen(), 0);

    // Two monitors: only the primary one is the screen.
    ASSERT_EQ(desktop_->Wm("monitor LEFT 0 0 960 1080"), "ok");
    ASSERT_EQ(desktop_->Wm("monitor RIGHT 960 0 960 1080 primary"), "ok");
    ASSERT_EQ(Activate(id[6]), "ok");
    EXPECT_EQ(detection.DetectFullScreen(), 1);
    ASSERT_EQ(desktop_->Wm("unmonitor RIGHT"), "ok");
    ASSERT_EQ(desktop_->Wm("unmonitor LEFT"), "ok");
    ASSERT_EQ(desktop_->Wm("monitor LEFT 0 0 960 1080 primary"), "ok");
    ASSERT_EQ(desktop_->Wm("monitor RIGHT 960 0 960 1080"), "ok");
    EXPECT_EQ(detection.DetectFullScreen(), 0);
}

TEST_F(UserModeDesktopTest, ScreenSaverForcedOnAndOff) {
    Messaging::CUserModeDetection detection;
    EXPECT_EQ(detection.DetectScreenSaver(), 0);
    ASSERT_EQ(desktop_->Wm("screensaver on"), "ok");
    EXPECT_EQ(detection.DetectScreenSaver(), 1);
    ASSERT_EQ(desktop_->Wm("screensaver off"), "ok");
    EXPECT_EQ(detection.DetectScreenSaver(), 0);
}

class UserModeSessionTest : public zeltest::MachineTest {};

// With DISPLAY unset and no session registered, full screen answers 0, the screen saver -1 and the
// lock -1.
TEST_F(UserModeSessionTest, NothingAnswersZeroZeroMinusOneWithoutDisplayOrSession) {
    const char* display = ::getenv("DISPLAY");
    const std::string saved = display == nullptr ? "" : display;
    ::unsetenv("DISPLAY");
    LogCapture log;
    Messaging::CUserModeDetection detection;
    EXPECT_EQ(detection.DetectFullScreen(), 0);
    EXPECT_EQ(detection.DetectScreenSaver(), -1);  // unknown without a display
    EXPECT_EQ(detection.DetectLockedScreen(), -1);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"GetActiveUserSessionId returned No Active session found."));
    // DISPLAY is restored only when it had a value before.
    if (!saved.empty()) {
        ::setenv("DISPLAY", saved.c_str(), 1);
    }
}

// A disconnected session 3 gives -1 because no session is active. Adding console session 4 as
// locked gives 1, and unlocking it gives 0. The same detection object reads the current table on
// each call.
TEST_F(UserModeSessionTest, TheStandInsLockStateIsTheAnswer) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the session table is trusted only when root writes it";
    }
    const auto tool = [](const std::vector<std::string>& args) {
        return zeltest::RunProgram(ZEL_PATH_session, args);
    };
    ASSERT_EQ(tool({"add", "3", "root", "--state", "disconnected"}), 0);
    Messaging::CUserModeDetection detection;
    EXPECT_EQ(detection.DetectLockedScreen(), -1);  // no active session
    ASSERT_EQ(tool({"add", "4", "root", "--console", "--locked"}), 0);
    EXPECT_EQ(detection.DetectLockedScreen(), 1);
    ASSERT_EQ(tool({"unlock", "4"}), 0);
    EXPECT_EQ(detection.DetectLockedScreen(), 0);
}

}  // namespace
