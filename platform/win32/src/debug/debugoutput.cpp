#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "debugapi.h"

namespace {

std::mutex g_lock;
ZEL_DEBUG_OUTPUT_HOOK g_hook = nullptr;
void* g_context = nullptr;

bool ToStderr() {
    static const bool wanted = [] {
        const char* v = std::getenv("ZEL_DEBUG_OUTPUT");
        return v != nullptr && std::strcmp(v, "stderr") == 0;
    }();
    return wanted;
}

std::string Utf8(LPCWSTR text) {
    std::string out;
    for (size_t i = 0; text[i] != 0; ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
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
        const std::string text = Utf8(lpOutputString);
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
}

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
