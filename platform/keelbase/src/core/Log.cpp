#include "core/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace tidewire {

namespace {

bool DebugEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("TIDEWIRE_DEBUG");
        return value != nullptr && value[0] != '\0' && value[0] != '0';
    }();
    return enabled;
}

}  // namespace

void Log(LogLevel level, const char* format, ...) {
    if (level == LogLevel::Debug && !DebugEnabled()) {
        return;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    const char* tag = level == LogLevel::Error     ? "error"
                      : level == LogLevel::Warning ? "warning"
                                                   : "debug";
    std::fprintf(stderr, "tidewire: %s: %s\n", tag, text);
}

}  // namespace tidewire
