// Exported window and desktop functions over the X display (see Desktop.h).
#include <algorithm>
#include <cstring>

#include "base/ExportGuard.h"
#include "base/text.h"
#include "errhandlingapi.h"
#include "base/ExportGuard.h"
#include "window/Desktop.h"
#include "winerror.h"
#include "winuser.h"

namespace {

using win32::Finish;
using win32::GuardExport;
namespace desktop = win32::desktop;

// Used for both a hit and a miss of FindTopLevel. FindTopLevel also answers 0 when the window list
// cannot be read, so that case too ends with ERROR_SUCCESS and the handle ToHwnd gives for window
// 0.
HWND Found(desktop::WindowId window) {
    SetLastError(ERROR_SUCCESS);  // nothing matched is not a failure of the lookup
    return desktop::ToHwnd(window);
}

// Sets the thread's last error and passes the failure value through, so a lambda can report both
// in one return statement.
template <typename T>
T Failed(DWORD error, T result) {
    SetLastError(error);
    return result;
}

// A null wanted string matches anything. Otherwise the window's UTF-8 name is converted to UTF-16
// and compared whole and case-sensitively, so a name that cannot be read or converted never
// matches; u"xterm" matches "xterm" but not "XTerm".
bool Matches(const LPCWSTR wanted, const win32::Result<std::string>& actual) {
    if (wanted == nullptr) {
        return true;
    }
    if (!actual.ok()) {
        return false;
    }
    auto wide = win32::Utf8ToUtf16(actual.value);
    return wide.ok() && wide.value == std::u16string(wanted);
}

// The first top-level window after `after` (0: from the top) with the class and title.
desktop::WindowId FindTopLevel(desktop::WindowId after, LPCWSTR className, LPCWSTR title) {
    // A failure to list the windows reads as no match.
    auto windows = desktop::TopLevelWindows();
    if (!windows.ok()) {
        return 0;
    }
    auto it = windows->begin();
    // With after set, the search starts just past that window; an after that is not in the list
    // ends the search with 0 rather than starting again from the top.
    if (after != 0) {
        it = std::find(windows->begin(), windows->end(), after);
        if (it == windows->end()) {
            return 0;
        }
        ++it;
    }
    // Windows are tried in TopLevelWindows' order, and the first that matches both class and title
    // wins.
    for (; it != windows->end(); ++it) {
        if (Matches(className, desktop::ClassName(*it)) && Matches(title, desktop::Title(*it))) {
            return *it;
        }
    }
    return 0;
}

// Fails a call on a window handle when the window does not exist.
DWORD CheckWindow(HWND window) {
    // A failed existence check is treated like a missing window.
    auto exists = desktop::Exists(desktop::FromHwnd(window));
    return exists.ok() && exists.value ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE;
}

}  // namespace

WINBASEAPI HWND WINAPI GetForegroundWindow(void) {
    return GuardExport<HWND>(nullptr, [] { return desktop::ToHwnd(desktop::ActiveWindow()); });
}

WINBASEAPI HWND WINAPI GetDesktopWindow(void) {
    return GuardExport<HWND>(nullptr, [] { return desktop::ToHwnd(desktop::DesktopRoot()); });
}

WINBASEAPI HWND WINAPI GetShellWindow(void) {
    return GuardExport<HWND>(nullptr, [] { return desktop::ToHwnd(desktop::ShellWindow()); });
}

// The same search as FindWindowExW over the top level with no starting window.
WINBASEAPI HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    return GuardExport<HWND>(nullptr,
                             [&] { return Found(FindTopLevel(0, lpClassName, lpWindowName)); });
}

WINBASEAPI HWND WINAPI FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass,
                                     LPCWSTR lpszWindow) {
    return GuardExport<HWND>(nullptr, [&]() -> HWND {
        // A null parent and the desktop root both mean the top level. Any other parent fails with
        // ERROR_NOT_SUPPORTED when it exists and with ERROR_INVALID_WINDOW_HANDLE when it does
        // not.
        if (hWndParent != nullptr && desktop::FromHwnd(hWndParent) != desktop::DesktopRoot()) {
            // Child windows are not searched.
            return Failed<HWND>(CheckWindow(hWndParent) == ERROR_SUCCESS
                                    ? static_cast<DWORD>(ERROR_NOT_SUPPORTED)
                                    : static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE),
                                nullptr);
        }
        // The search resumes after hWndChildAfter; if that window is not a top-level window,
        // nothing is found.
        return Found(FindTopLevel(desktop::FromHwnd(hWndChildAfter), lpszClass, lpszWindow));
    });
}

// The window list is copied out before any callback runs, so the callback walks a snapshot:
// windows created meanwhile are not visited, and closed ones may still be passed.
WINBASEAPI BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
    if (lpEnumFunc == nullptr) {
        return Finish(ERROR_INVALID_PARAMETER);
    }
    std::vector<desktop::WindowId> windows;
    const DWORD error = win32::GuardError([&]() -> DWORD {
        auto found = desktop::TopLevelWindows();
        // The value is moved out even on error, but it is used only when the error is
        // ERROR_SUCCESS.
        windows = std::move(found.value);
        return found.error;
    });
    if (error != ERROR_SUCCESS) {
        return Finish(error);
    }
    // The callback runs outside the layer's locks and may call any window function.
    for (desktop::WindowId window : windows) {
        // A callback answering FALSE stops the walk, and FALSE is returned without Finish, so the
        // last error is whatever the callback left.
        if (!lpEnumFunc(desktop::ToHwnd(window), lParam)) {
            return FALSE;
        }
    }
    return Finish(ERROR_SUCCESS);
}

// Any failure of the lookup answers FALSE, the same as a window that does not exist;
// IsWindowVisible and IsIconic below follow the same rule.
WINBASEAPI BOOL WINAPI IsWindow(HWND hWnd) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto exists = desktop::Exists(desktop::FromHwnd(hWnd));
        return exists.ok() && exists.value ? TRUE : FALSE;
    });
}

WINBASEAPI BOOL WINAPI IsWindowVisible(HWND hWnd) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto visible = desktop::Visible(desktop::FromHwnd(hWnd));
        return visible.ok() && visible.value ? TRUE : FALSE;
    });
}

WINBASEAPI BOOL WINAPI IsIconic(HWND hWnd) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto iconic = desktop::Iconic(desktop::FromHwnd(hWnd));
        return iconic.ok() && iconic.value ? TRUE : FALSE;
    });
}

WINBASEAPI LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
    return GuardExport<LONG_PTR>(0, [&]() -> LONG_PTR {
        // Only GWL_EXSTYLE is answered. Any other index returns 0 with ERROR_NOT_SUPPORTED for an
        // existing window, or with ERROR_INVALID_WINDOW_HANDLE for a missing one.
        if (nIndex != GWL_EXSTYLE) {
            const DWORD error = CheckWindow(hWnd);
            return Failed<LONG_PTR>(
                error == ERROR_SUCCESS ? static_cast<DWORD>(ERROR_NOT_SUPPORTED) : error, 0);
        }
        auto style = desktop::ExtendedStyle(desktop::FromHwnd(hWnd));
        // The last error is set from the lookup whatever its outcome, so a caller can tell an
        // extended style of 0 from a failure.
        SetLastError(style.error);
        return style.value;
    });
}

WINBASEAPI BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    return GuardExport<BOOL>(FALSE, [&] {
        if (lpRect == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        auto rect = desktop::WindowRect(desktop::FromHwnd(hWnd));
        // The rectangle is written only on success; on failure *lpRect keeps its old contents.
        if (rect.ok()) {
            *lpRect = rect.value;
        }
        return Finish(rect.error);
    });
}

WINBASEAPI BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    return GuardExport<BOOL>(FALSE, [&] {
        if (lpRect == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        auto rect = desktop::ClientRect(desktop::FromHwnd(hWnd));
        // As in GetWindowRect, *lpRect is left untouched when the lookup fails.
        if (rect.ok()) {
            *lpRect = rect.value;
        }
        return Finish(rect.error);
    });
}

WINBASEAPI BOOL WINAPI SetWindowPos(HWND hWnd, HWND /*hWndInsertAfter*/, int /*X*/, int /*Y*/,
                                    int /*cx*/, int /*cy*/, UINT /*uFlags*/) {
    return GuardExport<BOOL>(FALSE, [&] {
        // Windows cannot be moved or resized here: an existing window gets ERROR_NOT_SUPPORTED, a
        // missing one ERROR_INVALID_WINDOW_HANDLE.
        const DWORD error = CheckWindow(hWnd);
        return Finish(error == ERROR_SUCCESS ? static_cast<DWORD>(ERROR_NOT_SUPPORTED) : error);
    });
}

WINBASEAPI int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    return GuardExport<int>(0, [&]() -> int {
        // The buffer is emptied first so it holds an empty string after any later failure.
        if (lpClassName != nullptr && nMaxCount > 0) {
            lpClassName[0] = 0;
        }
        if (lpClassName == nullptr || nMaxCount <= 0) {
            return Failed(ERROR_INVALID_PARAMETER, 0);
        }
        auto name = desktop::ClassName(desktop::FromHwnd(hWnd));
        if (!name.ok()) {
            return Failed(name.error, 0);
        }
        auto wide = win32::Utf8ToUtf16(name.value);
        if (!wide.ok()) {
            // A name that is not valid UTF-8 is reported as ERROR_NOT_FOUND.
            return Failed(ERROR_NOT_FOUND, 0);
        }
        // A long name is cut to the buffer, as Windows does.
        const size_t count = std::min(wide.value.size(), static_cast<size_t>(nMaxCount - 1));
        // With a 10-character name and nMaxCount 8, 7 characters are copied, the terminator goes
        // at index 7, and 7 is returned. With nMaxCount 1, none are copied and 0 is returned.
        std::memcpy(lpClassName, wide.value.data(), count * sizeof(WCHAR));
        lpClassName[count] = 0;
        SetLastError(ERROR_SUCCESS);
        return static_cast<int>(count);
    });
}

WINBASEAPI DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    return GuardExport<DWORD>(0, [&]() -> DWORD {
        // The out value is zeroed first so it reads 0 on any failure; on success it holds the same
        // id that is returned.
        if (lpdwProcessId != nullptr) {
            *lpdwProcessId = 0;
        }
        auto pid = desktop::ProcessOfWindow(desktop::FromHwnd(hWnd));
        if (!pid.ok()) {
            return Failed<DWORD>(pid.error, 0);
        }
        if (lpdwProcessId != nullptr) {
            *lpdwProcessId = pid.value;
        }
        SetLastError(ERROR_SUCCESS);
        return pid.value;
    });
}

WINBASEAPI HANDLE WINAPI GetPropW(HWND hWnd, LPCWSTR /*lpString*/) {
    return GuardExport<HANDLE>(nullptr, [&] {
        // Window properties are not kept, so the answer is null. The last error is ERROR_SUCCESS
        // for an existing window and ERROR_INVALID_WINDOW_HANDLE otherwise, so a missing property
        // and a missing window can be told apart.
        SetLastError(CheckWindow(hWnd));
        return static_cast<HANDLE>(nullptr);
    });
}

WINBASEAPI BOOL WINAPI PostMessageW(HWND hWnd, UINT /*Msg*/, WPARAM /*wParam*/, LPARAM /*lParam*/) {
    return GuardExport<BOOL>(FALSE, [&] {
        // HWND_BROADCAST succeeds without delivering anything. A null window, which on Windows
        // posts to the thread's queue, and any existing window both get ERROR_NOT_SUPPORTED.
        if (hWnd == HWND_BROADCAST) {
            return Finish(ERROR_SUCCESS);  // no window takes messages here
        }
        if (hWnd == nullptr) {
            return Finish(ERROR_NOT_SUPPORTED);
        }
        const DWORD error = CheckWindow(hWnd);
        return Finish(error == ERROR_SUCCESS ? static_cast<DWORD>(ERROR_NOT_SUPPORTED) : error);
    });
}

WINBASEAPI BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT /*uiParam*/, PVOID pvParam,
                                             UINT /*fWinIni*/) {
    return GuardExport<BOOL>(FALSE, [&] {
        // Only the two screen-saver queries are answered; every other action fails with
        // ERROR_NOT_SUPPORTED and leaves pvParam untouched.
        switch (uiAction) {
            case SPI_GETSCREENSAVERRUNNING: {
                if (pvParam == nullptr) {
                    return Finish(ERROR_INVALID_PARAMETER);
                }
                auto running = desktop::ScreenSaverRunning();
                // The BOOL is written only when the query succeeded, and the query's error is what
                // the call reports.
                if (running.ok()) {
                    *static_cast<BOOL*>(pvParam) = running.value ? TRUE : FALSE;
                }
                return Finish(running.error);
            }
            case SPI_GETSCREENSAVEACTIVE:
                if (pvParam == nullptr) {
                    return Finish(ERROR_INVALID_PARAMETER);
                }
                *static_cast<BOOL*>(pvParam) = desktop::ScreenSaverEnabled() ? TRUE : FALSE;
                // This branch reports success whatever ScreenSaverEnabled answers, once pvParam is
                // non-null.
                return Finish(ERROR_SUCCESS);
            default:
                return Finish(ERROR_NOT_SUPPORTED);
        }
    });
}
