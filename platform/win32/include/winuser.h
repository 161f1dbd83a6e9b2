// Windows and desktop queries over the user's X display (DISPLAY, XAUTHORITY): an HWND is an X
// window id, the top-level windows are those the window manager lists (_NET_CLIENT_LIST). Without
// a reachable display every lookup answers as Windows does in a session without a desktop: no
// window is found and a window handle is never valid (ERROR_INVALID_WINDOW_HANDLE). A window that
// vanished fails a call with ERROR_INVALID_WINDOW_HANDLE; a lost X server never ends the process
// (a later call connects anew).
#pragma once

#include "minwindef.h"

#define HWND_BROADCAST (reinterpret_cast<HWND>(static_cast<intptr_t>(0xffff)))
#define HWND_TOP (reinterpret_cast<HWND>(static_cast<intptr_t>(0)))
#define HWND_BOTTOM (reinterpret_cast<HWND>(static_cast<intptr_t>(1)))
#define HWND_TOPMOST (reinterpret_cast<HWND>(static_cast<intptr_t>(-1)))
#define HWND_NOTOPMOST (reinterpret_cast<HWND>(static_cast<intptr_t>(-2)))

#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOACTIVATE 0x0010
#define SWP_SHOWWINDOW 0x0040

#define WM_NULL 0x0000
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_USER 0x0400

#define GWL_EXSTYLE (-20)
#define WS_EX_TOOLWINDOW 0x00000080L

#define SPI_GETWORKAREA 0x0030
#define SPI_GETSCREENSAVEACTIVE 0x0010
#define SPI_GETSCREENSAVERRUNNING 0x0072
#define SPI_GETSCREENSAVETIMEOUT 0x000E

typedef BOOL(CALLBACK* WNDENUMPROC)(HWND, LPARAM);

// _NET_ACTIVE_WINDOW.
WINBASEAPI HWND WINAPI GetForegroundWindow(void);
// The root window; its rectangle is the primary monitor's (the whole screen when no monitor is
// primary), as the desktop window's is on Windows.
WINBASEAPI HWND WINAPI GetDesktopWindow(void);
// The first listed window of type DESKTOP.
WINBASEAPI HWND WINAPI GetShellWindow(void);
// Matches the class part of WM_CLASS and the title (_NET_WM_NAME, else WM_NAME); null matches
// anything. Differences from Windows: only top-level windows are searched.
WINBASEAPI HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
// Top-level windows, top of the stacking order first. Fails with ERROR_NOT_READY without a
// display; FALSE when the callback stops the walk.
WINBASEAPI BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam);
WINBASEAPI BOOL WINAPI IsWindow(HWND hWnd);
// Mapped, or minimised (a minimised window stays visible, as on Windows).
WINBASEAPI BOOL WINAPI IsWindowVisible(HWND hWnd);
// WM_STATE iconic or _NET_WM_STATE_HIDDEN.
WINBASEAPI BOOL WINAPI IsIconic(HWND hWnd);
// GWL_EXSTYLE only (WS_EX_TOOLWINDOW for a window whose type is not NORMAL or DIALOG, or one
// kept off the taskbar). Differences from Windows: other indexes fail with ERROR_NOT_SUPPORTED.
WINBASEAPI LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex);
WINBASEAPI HWND WINAPI FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass,
                                     LPCWSTR lpszWindow);
WINBASEAPI BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect);
WINBASEAPI BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);
// Differences from Windows: a window cannot be moved (ERROR_NOT_SUPPORTED).
WINBASEAPI BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy,
                                    UINT uFlags);
WINBASEAPI int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);
// The pid from _NET_WM_PID when WM_CLIENT_MACHINE names this host, else 0; the result is the
// pid too (a process's main thread has its id).
WINBASEAPI DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
// Differences from Windows: windows carry no properties (null for every name).
WINBASEAPI HANDLE WINAPI GetPropW(HWND hWnd, LPCWSTR lpString);

// Differences from Windows: no window takes messages. A broadcast reaches no window and succeeds; a
// message to the thread queue (hWnd NULL) fails with ERROR_NOT_SUPPORTED since threads have no
// message queues here.
WINBASEAPI BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// SPI_GETSCREENSAVERRUNNING: the screen-saver extension's state (ERROR_NOT_READY without a
// display: whether one runs is unknown); SPI_GETSCREENSAVEACTIVE: whether a timeout is set.
// Differences from Windows: every other action fails with ERROR_NOT_SUPPORTED.
WINBASEAPI BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam,
                                             UINT fWinIni);

// The thread's message queue.
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
    DWORD lPrivate;
} MSG, *PMSG, *LPMSG;
static_assert(sizeof(MSG) == 48);

// Differences from Windows: threads have no message queues here (see PostMessageW), so there is
// never a message: FALSE, *lpMsg unchanged.
WINBASEAPI BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                                    UINT wRemoveMsg);
// Differences from Windows: no message is a key message here: FALSE.
WINBASEAPI BOOL WINAPI TranslateMessage(const MSG* lpMsg);
// Differences from Windows: no window has a window procedure here: 0.
WINBASEAPI LRESULT WINAPI DispatchMessageW(const MSG* lpMsg);
