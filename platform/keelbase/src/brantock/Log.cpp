#include "brantock/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace brantock {

void Log(LogLevel level, const char* format, ...) {
    static const bool debug = [] {
        const char* value = std::getenv("BRANTOCK_DEBUG");
        return value != nullptr && value[0] != '\0' && value[0] != '0';
    }();
    if (level == LogLevel::Debug && !debug) {
        return;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    static const char* const kTags[] = {"debug", "warning", "error"};
    std::fprintf(stderr, "brantock: %s: %s\n", kTags[static_cast<int>(level)], text);
}

}  // namespace brantock
