// Window functions answer as Windows does in a session without a desktop.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>

#include <windows.h>

namespace {

// Runs each case without a display, whatever the environment of the test run holds.
class WindowTest : public ::testing::Test {
protected:
    // SetUp copies DISPLAY before removing it, because the pointer getenv returns need not survive
    // unsetenv. TearDown puts the copy back, overwriting any value set during the case. When
    // DISPLAY was unset at the start, nothing is restored.
    void SetUp() override {
        const char* display = ::getenv("DISPLAY");
        if (display != nullptr) {
            saved_ = display;
            hadDisplay_ = true;
            ::unsetenv("DISPLAY");
        }
    }
    void TearDown() override {
        if (hadDisplay_) {
            ::setenv("DISPLAY", saved_.c_str(), 1);
        }
    }

private:
    std::string saved_;
    // Tells an unset DISPLAY apart from one set to an empty string, which saved_ alone cannot do.
    bool hadDisplay_ = false;
};

TEST_F(WindowTest, NoWindowIsEverFound) {
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    EXPECT_EQ(GetDesktopWindow(), nullptr);
    EXPECT_EQ(GetShellWindow(), nullptr);
    EXPECT_EQ(FindWindowW(u"Shell_TrayWnd", nullptr), nullptr);
    EXPECT_EQ(FindWindowExW(nullptr, nullptr, u"Progman", nullptr), nullptr);
}

TEST_F(WindowTest, CallsOnAWindowFailWithInvalidWindowHandle) {
    // A non-null handle that no call in this test created, so every window call must reject it.
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
    RECT rect{};
    WCHAR name[16] = u"x";
    // pid starts at 7 and name at "x", so the checks for 0 show that the failing calls cleared
    // their outputs rather than leaving them untouched.
    DWORD pid = 7;
    const struct {
        const char* what;
        std::function<bool()> failed;
    } cases[] = {
        {"GetWindowRect", [&] { return !GetWindowRect(window, &rect); }},
        {"GetClientRect", [&] { return !GetClientRect(window, &rect); }},
        {"SetWindowPos", [&] { return !SetWindowPos(window, HWND_TOP, 0, 0, 1, 1, SWP_NOZORDER); }},
        {"GetClassNameW", [&] { return GetClassNameW(window, name, 16) == 0 && name[0] == 0; }},
        {"GetWindowThreadProcessId",
         [&] { return GetWindowThreadProcessId(window, &pid) == 0 && pid == 0; }},
        {"GetPropW", [&] { return GetPropW(window, u"prop") == nullptr; }},
        {"PostMessageW", [&] { return !PostMessageW(window, WM_CLOSE, 0, 0); }},
    };
    for (const auto& c : cases) {
        // Cleared before each case so that the error code checked belongs to that case and not to
        // the one before it.
        SetLastError(0);
        EXPECT_TRUE(c.failed()) << c.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE)) << c.what;
    }
    // HWND_BROADCAST is not a single window, so posting to it succeeds even though no window
    // exists.
    EXPECT_TRUE(PostMessageW(HWND_BROADCAST, WM_USER, 0, 0));
}

TEST_F(WindowTest, WhetherAScreenSaverRunsIsUnknownAndNoneIsSetUp) {
    BOOL running = TRUE;
    // running starts TRUE, yet the query fails with ERROR_NOT_READY instead of answering.
    EXPECT_FALSE(SystemParametersInfoW(SPI_GETSCREENSAVERRUNNING, 0, &running, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    BOOL active = TRUE;
    // active starts TRUE, so a FALSE after a successful call shows the value was written.
    EXPECT_TRUE(SystemParametersInfoW(SPI_GETSCREENSAVEACTIVE, 0, &active, 0));
    EXPECT_FALSE(active);
    RECT area{};
    EXPECT_FALSE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

}  // namespace
