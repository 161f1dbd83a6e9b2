// The module framework's one call that names the process logger's log: a module library sets
// its own name when it is attached, and NewModule the log name the manager passes. It forwards
// to the logger's identity setter; until the logger offers one, it only remembers the name.
#pragma once

#include <string>

#include <windows.h>

namespace Ostrand::internal {

// Sets the log name (no app code, this image as the module, no suffix, no mechanism override).
void setLoggerIdentity(LPCWSTR logName) noexcept;

// The last log name set through setLoggerIdentity in this image; empty when none was.
std::u16string getLoggerIdentityLogName();

// Library attach: sets the log name to this image's file name without its folder and ".so".
void attachModuleLibrary(const void* addressInLibrary) noexcept;

}  // namespace Ostrand::internal
