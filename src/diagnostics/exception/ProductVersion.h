// The product version the exception events carry.
#pragma once

#include <string>

namespace ExceptionReporting {

// "Version" under HKLM Software\Quillon\ZEL\ (at most 260 bytes with its terminator); "0.0",
// after a level-4 line, when it cannot be read.
std::u16string ReadProductVersion();

}  // namespace ExceptionReporting
