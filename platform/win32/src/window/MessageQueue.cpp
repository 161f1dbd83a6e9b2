// The calling thread's message queue. No thread has one here (nothing posts to a thread and no
// window takes messages), so a message loop finds nothing and dispatches nothing.
#include "winuser.h"

WINBASEAPI BOOL WINAPI PeekMessageW(LPMSG, HWND, UINT, UINT, UINT) {
    return FALSE;
}

WINBASEAPI BOOL WINAPI TranslateMessage(const MSG*) {
    return FALSE;
}

WINBASEAPI LRESULT WINAPI DispatchMessageW(const MSG*) {
    return 0;
}
