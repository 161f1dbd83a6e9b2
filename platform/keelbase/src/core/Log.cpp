/*
 * Writes the library's diagnostic lines to standard error, and passes debug lines only when
 * TIDEWIRE_DEBUG is set.
 */
#include "core/Log.h"

#include <cstdio>
#include <cstdlib>

namespace keelbase {

bool EnvironmentFlag(const char* name) {
    const char* value = std::getenv(name);
    // An empty value or one starting with '0' ("0", "00") counts as unset, so "yes" turns the flag
    // on and "0" turns it off.
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

void WriteLogLine(const char* component, LogLevel level, const char* format, va_list args) {
    char text[1024];
    // Longer text is cut to 1023 bytes plus its terminator.
    std::vsnprintf(text, sizeof(text), format, args);
    const char* tag = level == LogLevel::Error     ? "error"
                      : level == LogLevel::Warning ? "warning"
                                                   : "debug";
    std::fprintf(stderr, "%s: %s: %s\n", component, tag, text);
}

}  // namespace keelbase

namespace tidewire {

void Log(LogLevel level, const char* format, ...) {
    // Read once, on the first call, so changing the variable later changes nothing.
    static const bool debug = keelbase::EnvironmentFlag("TIDEWIRE_DEBUG");
    if (level == LogLevel::Debug && !debug) {
        return;
    }
    va_list args;
    va_start(args, format);
    keelbase::WriteLogLine("tidewire", level, format, args);
    va_end(args);
}

}  // namespace tidewire
