// Diagnostics of the module manager library. Like the bus library it is an outside component
// of the system and does not use the system's logger: warnings and errors go to standard error
// with a "brantock:" prefix; debug lines only when BRANTOCK_DEBUG is set in the environment.
#pragma once

namespace brantock {

enum class LogLevel { Debug, Warning, Error };

void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace brantock
