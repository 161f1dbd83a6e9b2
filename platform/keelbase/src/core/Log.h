// Diagnostics of the bus library. The library is an outside component of the system, so it does
// not use the system's logger: warnings and errors go to standard error with a "tidewire:"
// prefix; debug lines only when TIDEWIRE_DEBUG is set in the environment.
#pragma once

#include <cstdarg>

// The line writer both keelbase libraries log through (each keeps its own Log and prefix).
namespace keelbase {

enum class LogLevel { Debug, Warning, Error };

// "<component>: <level>: <text>" on standard error, the text cut to 1023 bytes.
void WriteLogLine(const char* component, LogLevel level, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// True when the environment variable is set to anything but an empty text or one starting "0".
bool EnvironmentFlag(const char* name);

}  // namespace keelbase

namespace tidewire {

using LogLevel = keelbase::LogLevel;

void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tidewire
