// Diagnostics of the module manager library. Like the bus library it is an outside component
// of the system and does not use the system's logger: warnings and errors go to standard error
// with a "brantock:" prefix; debug lines only when BRANTOCK_DEBUG is set in the environment.
#pragma once

#include <string>
#include <string_view>

#include "core/Log.h"

namespace brantock {

using LogLevel = keelbase::LogLevel;

void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A name for a log line (UTF-8).
std::string Narrow(std::u16string_view text);

}  // namespace brantock
