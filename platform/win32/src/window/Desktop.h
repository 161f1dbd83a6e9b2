// The user's desktop as the window functions see it: X11 top-level windows managed under the
// EWMH conventions. An HWND is the X window id. Without a reachable display the lookups answer
// nothing, as Windows does in a session without a desktop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "minwindef.h"

namespace win32::desktop {

using WindowId = uint64_t;

WIN32_INTERNAL HWND ToHwnd(WindowId id);
WIN32_INTERNAL WindowId FromHwnd(HWND window);

// The root window; 0 without a display.
WIN32_INTERNAL WindowId DesktopRoot();
// _NET_ACTIVE_WINDOW; 0 without one or without a display.
WIN32_INTERNAL WindowId ActiveWindow();
// The first window of _NET_CLIENT_LIST whose type is DESKTOP; 0 without one.
WIN32_INTERNAL WindowId ShellWindow();
// The managed windows, top first (_NET_CLIENT_LIST_STACKING reversed, else _NET_CLIENT_LIST).
// ERROR_NOT_READY without a display.
WIN32_INTERNAL Result<std::vector<WindowId>> TopLevelWindows();
// The outer rectangle in root coordinates; for the root the primary monitor's rectangle (the
// whole screen when no monitor is primary).
WIN32_INTERNAL Result<RECT> WindowRect(WindowId window);
WIN32_INTERNAL Result<RECT> ClientRect(WindowId window);
// The class part of WM_CLASS; ERROR_NOT_FOUND when the window has none.
WIN32_INTERNAL Result<std::string> ClassName(WindowId window);
// _NET_WM_NAME, else WM_NAME; empty when neither is set.
WIN32_INTERNAL Result<std::string> Title(WindowId window);
WIN32_INTERNAL Result<bool> Exists(WindowId window);
// Mapped, or minimised (Windows keeps a minimised window visible).
WIN32_INTERNAL Result<bool> Visible(WindowId window);
// WM_STATE iconic or _NET_WM_STATE_HIDDEN.
WIN32_INTERNAL Result<bool> Iconic(WindowId window);
// WS_EX_TOOLWINDOW for a window of a type other than NORMAL or DIALOG, or one kept off the
// taskbar.
WIN32_INTERNAL Result<LONG_PTR> ExtendedStyle(WindowId window);
// _NET_WM_PID when WM_CLIENT_MACHINE names this host, else 0.
WIN32_INTERNAL Result<DWORD> ProcessOfWindow(WindowId window);
// Whether the screen saver is on; ERROR_NOT_READY without a display.
WIN32_INTERNAL Result<bool> ScreenSaverRunning();
// Whether a screen saver would start (a timeout is set); false without a display.
WIN32_INTERNAL bool ScreenSaverEnabled();

}  // namespace win32::desktop
