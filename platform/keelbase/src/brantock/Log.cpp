/*
 * Writes this library's lines through keelbase::WriteLogLine under "brantock", and turns UTF-16
 * names into UTF-8 for them.
 */
#include "brantock/Log.h"

#include <cstdarg>

#include "core/Text.h"

namespace brantock {

void Log(LogLevel level, const char* format, ...) {
    // Read once, at the first call.
    static const bool debug = keelbase::EnvironmentFlag("BRANTOCK_DEBUG");
    if (level == LogLevel::Debug && !debug) {
        return;
    }
    va_list args;
    va_start(args, format);
    keelbase::WriteLogLine("brantock", level, format, args);
    va_end(args);
}

std::string Narrow(std::u16string_view text) {
    return tidewire::Utf16ToUtf8(text).value_or("<invalid text>");
}

}  // namespace brantock
