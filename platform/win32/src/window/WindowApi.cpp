// Window and desktop functions on a machine without a desktop: no window exists, so lookups
// find nothing and calls on a window handle fail with ERROR_INVALID_WINDOW_HANDLE.
#include "errhandlingapi.h"
#include "winerror.h"
#include "winuser.h"

namespace {

template <typename T>
T NoWindow(T result) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return result;
}

HWND NotFound() {
    SetLastError(ERROR_SUCCESS);  // nothing matched; the lookup itself did not fail
    return nullptr;
}

}  // namespace

WINBASEAPI HWND WINAPI GetForegroundWindow(void) {
    return nullptr;
}
WINBASEAPI HWND WINAPI GetDesktopWindow(void) {
    return nullptr;
}
WINBASEAPI HWND WINAPI GetShellWindow(void) {
    return nullptr;
}

WINBASEAPI HWND WINAPI FindWindowW(LPCWSTR /*lpClassName*/, LPCWSTR /*lpWindowName*/) {
    return NotFound();
}

WINBASEAPI HWND WINAPI FindWindowExW(HWND hWndParent, HWND /*hWndChildAfter*/,
                                     LPCWSTR /*lpszClass*/, LPCWSTR /*lpszWindow*/) {
    if (hWndParent != nullptr) {
        return NoWindow<HWND>(nullptr);
    }
    return NotFound();
}

WINBASEAPI BOOL WINAPI GetWindowRect(HWND /*hWnd*/, LPRECT /*lpRect*/) {
    return NoWindow(FALSE);
}

WINBASEAPI BOOL WINAPI GetClientRect(HWND /*hWnd*/, LPRECT /*lpRect*/) {
    return NoWindow(FALSE);
}

WINBASEAPI BOOL WINAPI SetWindowPos(HWND /*hWnd*/, HWND /*hWndInsertAfter*/, int /*X*/, int /*Y*/,
                                    int /*cx*/, int /*cy*/, UINT /*uFlags*/) {
    return NoWindow(FALSE);
}

WINBASEAPI int WINAPI GetClassNameW(HWND /*hWnd*/, LPWSTR lpClassName, int nMaxCount) {
    if (lpClassName != nullptr && nMaxCount > 0) {
        lpClassName[0] = 0;
    }
    return NoWindow(0);
}

WINBASEAPI DWORD WINAPI GetWindowThreadProcessId(HWND /*hWnd*/, LPDWORD lpdwProcessId) {
    if (lpdwProcessId != nullptr) {
        *lpdwProcessId = 0;
    }
    return NoWindow<DWORD>(0);
}

WINBASEAPI HANDLE WINAPI GetPropW(HWND /*hWnd*/, LPCWSTR /*lpString*/) {
    return NoWindow<HANDLE>(nullptr);
}

WINBASEAPI BOOL WINAPI PostMessageW(HWND hWnd, UINT /*Msg*/, WPARAM /*wParam*/, LPARAM /*lParam*/) {
    if (hWnd == HWND_BROADCAST) {
        return TRUE;  // there is no top-level window to receive it
    }
    if (hWnd == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return NoWindow(FALSE);
}

WINBASEAPI BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT /*uiParam*/, PVOID pvParam,
                                             UINT /*fWinIni*/) {
    switch (uiAction) {
        case SPI_GETSCREENSAVERRUNNING:
        case SPI_GETSCREENSAVEACTIVE:
            if (pvParam == nullptr) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            *static_cast<BOOL*>(pvParam) = FALSE;
            return TRUE;
        default:
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
    }
}
