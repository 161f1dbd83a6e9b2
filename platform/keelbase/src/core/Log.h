// Diagnostics of the bus library. The library is an outside component of the system, so it does
// not use the system's logger: warnings and errors go to standard error with a "tidewire:"
// prefix; debug lines only when TIDEWIRE_DEBUG is set in the environment.
#pragma once

namespace tidewire {

enum class LogLevel { Debug, Warning, Error };

void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tidewire
