// The product version the exception events carry.
#pragma once

#include <string>

#include "foundation/registry/QnRegAPI.h"

namespace ExceptionReporting {

// "Version" under HKLM Software\Quillon\ZEL\ read through the registry seam into a 260-byte
// buffer; "0.0", after a level-4 line, when it cannot be read (also when it is longer).
std::u16string ReadProductVersion(Ostrand::QnRegAPI& registry);

}  // namespace ExceptionReporting
