// Debugger output. There is no debugger to receive it here: text goes to a hook that tests
// install, and to standard error when ZEL_DEBUG_OUTPUT=stderr is set.
#pragma once

#include "minwindef.h"

WINBASEAPI void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
WINBASEAPI void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
WINBASEAPI BOOL WINAPI IsDebuggerPresent(void);

// Layer extension (not a Windows function): receives every OutputDebugString text of the
// process. Pass null to remove it; returns the previous hook.
typedef void (*ZEL_DEBUG_OUTPUT_HOOK)(LPCWSTR text, void* context);
WINBASEAPI ZEL_DEBUG_OUTPUT_HOOK WINAPI ZelSetDebugOutputHook(ZEL_DEBUG_OUTPUT_HOOK hook,
                                                              void* context, void** oldContext);
