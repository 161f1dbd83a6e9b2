/*
 * Debug output goes to an optional process-wide hook and, when the ZEL_DEBUG_OUTPUT environment
 * variable is exactly "stderr", also to standard error as UTF-8; no debugger is ever reported. The
 * hook and its context are read and replaced together under one mutex, and the hook itself is
 * called outside that lock, so a hook may install another one without deadlocking.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/text.h"
#include "debugapi.h"

namespace {

std::mutex g_lock;
ZEL_DEBUG_OUTPUT_HOOK g_hook = nullptr;
void* g_context = nullptr;

// The variable is read once, on first use, and the answer is kept; later changes to the
// environment are not seen.
bool ToStderr() {
    static const bool wanted = [] {
        const char* v = std::getenv("ZEL_DEBUG_OUTPUT");
        return v != nullptr && std::strcmp(v, "stderr") == 0;
    }();
    return wanted;
}

}  // namespace

WINBASEAPI void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
    if (lpOutputString == nullptr) {
        return;
    }
    ZEL_DEBUG_OUTPUT_HOOK hook;
    void* context;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        hook = g_hook;
        context = g_context;
    }
    if (hook != nullptr) {
        hook(lpOutputString, context);
    }
    if (ToStderr()) {
        const std::string text = win32::Utf16ToUtf8Lossy(lpOutputString);
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
}

// Each byte becomes one UTF-16 code unit of the same value, so 0xE9 becomes U+00E9; bytes are not
// decoded as multi-byte sequences.
WINBASEAPI void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString == nullptr) {
        return;
    }
    std::u16string wide;
    for (const char* p = lpOutputString; *p != 0; ++p) {
        wide.push_back(static_cast<unsigned char>(*p));
    }
    OutputDebugStringW(wide.c_str());
}

WINBASEAPI BOOL WINAPI IsDebuggerPresent(void) {
    return FALSE;
}

// Returns the previous hook, and writes its context only when oldContext is non-null, so the
// caller can restore both later.
WINBASEAPI ZEL_DEBUG_OUTPUT_HOOK WINAPI ZelSetDebugOutputHook(ZEL_DEBUG_OUTPUT_HOOK hook,
                                                              void* context, void** oldContext) {
    std::lock_guard<std::mutex> guard(g_lock);
    ZEL_DEBUG_OUTPUT_HOOK old = g_hook;
    if (oldContext != nullptr) {
        *oldContext = g_context;
    }
    g_hook = hook;
    g_context = context;
    return old;
}
