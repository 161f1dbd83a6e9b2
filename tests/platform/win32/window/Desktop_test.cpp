// Window functions against a real X server (Xvfb) and the desktop simulator.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <windows.h>

#include "support/DesktopSim.h"
#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"

namespace {

// Window handles are compared as the window ids the simulator reports, so H(id) is the handle the
// API must return for that window.
HWND H(unsigned long long id) {
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(id));
}

// The lambda captures nothing, so it converts to the callback type; the vector reaches it through
// the LPARAM, and returning TRUE keeps the enumeration going.
std::vector<HWND> Enumerated() {
    std::vector<HWND> windows;
    EXPECT_TRUE(EnumWindows(
        [](HWND window, LPARAM into) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(into)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows)));
    return windows;
}

class DesktopTest : public zeltest::DesktopMachineTest {
protected:
    DesktopTest() : DesktopMachineTest(ZEL_PATH_zel_desktop_sim) {}
};

// One application opens all nine windows, and ids come back in the order of the descriptions, so
// id[i] is the window made from description i.
TEST_F(DesktopTest, WindowsAnswerAsTheWindowManagerListsThem) {
    auto app = desktop_->Open({
        "class=Shell,type=desktop,geometry=1920x1080+0+0",
        "class=Editor,title=Notes,geometry=800x600+100+50",
        "class=Palette,type=utility,geometry=100x300+10+10",
        "class=Tray,states=skip_taskbar",
        "class=Mini,iconic=1",
        "class=Remote,machine=elsewhere.example",
        "class=Daemonish,pid=none",
        "title=Untitled",
        "class=Box,type=dialog,border=5,geometry=50x40+20+30",
    });
    ASSERT_EQ(app->ids().size(), 9u);
    const auto& id = app->ids();
    ASSERT_EQ(desktop_->Wm("activate " + std::to_string(id[1])), "ok");

    EXPECT_EQ(GetForegroundWindow(), H(id[1]));
    EXPECT_EQ(GetShellWindow(), H(id[0]));
    // A null class or title matches any, and a lookup that finds nothing returns null without
    // setting an error.
    EXPECT_EQ(FindWindowW(u"Editor", u"Notes"), H(id[1]));
    EXPECT_EQ(FindWindowW(u"Editor", nullptr), H(id[1]));
    EXPECT_EQ(FindWindowW(nullptr, u"Untitled"), H(id[7]));
    EXPECT_EQ(FindWindowW(u"Editor", u"Other"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

    const DWORD self = static_cast<DWORD>(app->pid());
    const struct {
        size_t index;
        const char16_t* className;  // null: none (1168)
        LONG_PTR exStyle;
        bool iconic;
        bool visible;
        DWORD pid;
    } cases[] = {
        {0, u"Shell", WS_EX_TOOLWINDOW, false, true, self},
        {1, u"Editor", 0, false, true, self},
        {2, u"Palette", WS_EX_TOOLWINDOW, false, true, self},
        {3, u"Tray", WS_EX_TOOLWINDOW, false, true, self},
        {4, u"Mini", 0, true, true, self},  // minimised windows stay visible
        {5, u"Remote", 0, false, true, 0},  // another machine's pid means nothing here
        {6, u"Daemonish", 0, false, true, 0},
        {7, nullptr, 0, false, true, self},
        {8, u"Box", 0, false, true, self},
    };
    // Desktop, utility and skip_taskbar windows report WS_EX_TOOLWINDOW. The window without a
    // class fails GetClassNameW with ERROR_NOT_FOUND.
    for (const auto& c : cases) {
        const HWND window = H(id[c.index]);
        WCHAR name[64] = u"x";
        const int length = GetClassNameW(window, name, 64);
        if (c.className == nullptr) {
            EXPECT_EQ(length, 0) << c.index;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND)) << c.index;
        } else {
            EXPECT_EQ(std::u16string(name), c.className) << c.index;
            EXPECT_EQ(length, static_cast<int>(std::u16string(c.className).size()));
        }
        EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE), c.exStyle) << c.index;
        EXPECT_EQ(IsIconic(window) != FALSE, c.iconic) << c.index;
        EXPECT_EQ(IsWindowVisible(window) != FALSE, c.visible) << c.index;
        EXPECT_TRUE(IsWindow(window)) << c.index;
        // The pid starts at 77, so a result of 0 proves the call wrote it.
        DWORD pid = 77;
        EXPECT_EQ(GetWindowThreadProcessId(window, &pid), c.pid) << c.index;
        EXPECT_EQ(pid, c.pid) << c.index;
    }

    // A name longer than the buffer is cut, as Windows does.
    WCHAR shortName[4] = {};
    // A 4-character buffer holds 3 characters plus the NUL, and the copied length, 3, is returned.
    EXPECT_EQ(GetClassNameW(H(id[1]), shortName, 4), 3);
    EXPECT_EQ(std::u16string(shortName), u"Edi");

    RECT rect{};
    // Geometry 800x600+100+50 gives right 100 + 800 = 900 and bottom 50 + 600 = 650.
    ASSERT_TRUE(GetWindowRect(H(id[1]), &rect));
    EXPECT_EQ(rect.left, 100);
    EXPECT_EQ(rect.top, 50);
    EXPECT_EQ(rect.right, 900);
    EXPECT_EQ(rect.bottom, 650);
    // Geometry 50x40+20+30 with border 5 keeps the top-left corner and grows the right and bottom
    // edges by twice the border: 20 + 50 + 10 = 80 and 30 + 40 + 10 = 80.
    ASSERT_TRUE(GetWindowRect(H(id[8]), &rect));  // the border is part of the outer rectangle
    EXPECT_EQ(rect.left, 20);
    EXPECT_EQ(rect.top, 30);
    EXPECT_EQ(rect.right, 80);
    EXPECT_EQ(rect.bottom, 80);

    // Top first: the activated window was raised over the others, which keep creation order.
    const std::vector<HWND> expected = {H(id[1]), H(id[8]), H(id[7]), H(id[6]), H(id[5]),
                                        H(id[4]), H(id[3]), H(id[2]), H(id[0])};
    EXPECT_EQ(Enumerated(), expected);
    // Raising the desktop window puts it first in the enumeration.
    ASSERT_EQ(desktop_->Wm("raise " + std::to_string(id[0])), "ok");
    EXPECT_EQ(Enumerated().front(), H(id[0]));

    // Iconifying the active window leaves no foreground window.
    ASSERT_EQ(desktop_->Wm("iconify " + std::to_string(id[1])), "ok");
    EXPECT_TRUE(IsIconic(H(id[1])));
    EXPECT_TRUE(IsWindowVisible(H(id[1])));
    EXPECT_EQ(GetForegroundWindow(), nullptr);

    // An enumeration the callback stops ends early and says so.
    int seen = 0;
    // The callback stops after the first window, so EnumWindows returns FALSE and has called it
    // once.
    EXPECT_FALSE(EnumWindows(
        [](HWND, LPARAM count) -> BOOL {
            ++*reinterpret_cast<int*>(count);
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&seen)));
    EXPECT_EQ(seen, 1);
}

// The desktop rectangle follows the primary monitor: after RIGHT is made primary it spans 960 to
// 1920.
TEST_F(DesktopTest, TheDesktopRectangleIsThePrimaryMonitors) {
    RECT rect{};
    ASSERT_NE(GetDesktopWindow(), nullptr);
    ASSERT_TRUE(GetWindowRect(GetDesktopWindow(), &rect));
    EXPECT_EQ(rect.right - rect.left, 1920);
    EXPECT_EQ(rect.bottom - rect.top, 1080);
    ASSERT_EQ(desktop_->Wm("monitor LEFT 0 0 960 1080"), "ok");
    ASSERT_EQ(desktop_->Wm("monitor RIGHT 960 0 960 1080 primary"), "ok");
    ASSERT_TRUE(GetWindowRect(GetDesktopWindow(), &rect));
    EXPECT_EQ(rect.left, 960);
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.right, 1920);
    EXPECT_EQ(rect.bottom, 1080);
}

// Each call on a destroyed window must fail with ERROR_INVALID_WINDOW_HANDLE. GetWindowLongPtrW
// can only signal failure by returning 0, so the last error is checked as well.
TEST_F(DesktopTest, AWindowDestroyedBetweenCallsFailsWithInvalidWindowHandle) {
    auto app = desktop_->Open({"class=Brief,title=Gone soon"});
    ASSERT_EQ(app->ids().size(), 1u);
    const HWND window = H(app->ids()[0]);
    ASSERT_TRUE(IsWindow(window));
    ASSERT_TRUE(app->Destroy(0));

    EXPECT_FALSE(IsWindow(window));
    WCHAR name[16];
    EXPECT_EQ(GetClassNameW(window, name, 16), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    RECT rect{};
    EXPECT_FALSE(GetWindowRect(window, &rect));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    DWORD pid = 5;
    EXPECT_EQ(GetWindowThreadProcessId(window, &pid), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

// A window description with a number that is not one names it and opens no window.
TEST_F(DesktopTest, AnApplicationRefusesANumberThatIsNotOne) {
    const struct {
        const char* description;
        const char* says;
    } cases[] = {
        {"class=A,border=5x", "bad border: 5x"},
        {"class=A,border=-1", "bad border: -1"},
        {"class=A,border=70000", "bad border: 70000"},
        {"class=A,pid=+12", "bad pid: +12"},
        {"class=A,pid=99999999999", "bad pid: 99999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // The simulator is run with a single bad description: it must exit with 1, print no
        // "window " line, and name the bad value on stderr.
        const auto run =
            zeltest::RunProgramCaptured(ZEL_PATH_zel_desktop_sim, {"app", c.description}, {});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(run.out.find("window "), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

TEST_F(DesktopTest, TheScreenSaverStateComesFromTheServer) {
    const struct {
        const char* command;
        BOOL running;
    } cases[] = {{"screensaver on", TRUE}, {"screensaver off", FALSE}};
    for (const auto& c : cases) {
        ASSERT_EQ(desktop_->Wm(c.command), "ok");
        // The value starts at 7, so the check proves it was overwritten with TRUE or FALSE.
        BOOL running = 7;
        ASSERT_TRUE(SystemParametersInfoW(SPI_GETSCREENSAVERRUNNING, 0, &running, 0));
        EXPECT_EQ(running, c.running) << c.command;
    }
}

// Once the server stops, calls fail with null or FALSE and ERROR_NOT_READY while the test process
// keeps running. After a new server starts, the next calls reach it, and it has no windows.
TEST_F(DesktopTest, ALostServerFailsCallsButNeverTheProcessAndANewOneIsReached) {
    ASSERT_NE(GetDesktopWindow(), nullptr);
    desktop_->server().Stop();

    EXPECT_EQ(GetForegroundWindow(), nullptr);
    BOOL running = FALSE;
    EXPECT_FALSE(SystemParametersInfoW(SPI_GETSCREENSAVERRUNNING, 0, &running, 0));
    EXPECT_FALSE(EnumWindows([](HWND, LPARAM) -> BOOL { return TRUE; }, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));

    zeltest::XvfbServer next(root());
    ASSERT_TRUE(next.Start());
    EXPECT_NE(GetDesktopWindow(), nullptr);
    EXPECT_TRUE(SystemParametersInfoW(SPI_GETSCREENSAVERRUNNING, 0, &running, 0));
    EXPECT_TRUE(Enumerated().empty());
}

// DISPLAY is removed for the test and put back only if it held a value before.
TEST(NoDisplayTest, LookupsFindNothingAndStateIsUnknown) {
    const char* saved = ::getenv("DISPLAY");
    const std::string previous = saved == nullptr ? "" : saved;
    ::unsetenv("DISPLAY");
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    EXPECT_EQ(GetDesktopWindow(), nullptr);
    EXPECT_EQ(GetShellWindow(), nullptr);
    EXPECT_EQ(FindWindowW(u"Editor", nullptr), nullptr);
    EXPECT_FALSE(EnumWindows([](HWND, LPARAM) -> BOOL { return TRUE; }, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    BOOL running = FALSE;
    EXPECT_FALSE(SystemParametersInfoW(SPI_GETSCREENSAVERRUNNING, 0, &running, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    if (!previous.empty()) {
        ::setenv("DISPLAY", previous.c_str(), 1);
    }
}

}  // namespace
