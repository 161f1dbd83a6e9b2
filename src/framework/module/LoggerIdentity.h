// The module framework's one call that names the process logger's log: a module library sets
// its own name when it is attached, and NewModule the log name the manager passes. It forwards
// to the process logger's identity (which takes effect only before the logger's first use) and
// remembers the name it asked for.
#pragma once

#include <string>

#include <windows.h>

namespace Ostrand::internal {

// Sets the log name (no app code, this image as the module, no suffix, no mechanism override).
void setLoggerIdentity(LPCWSTR logName) noexcept;

// The last log name asked for through setLoggerIdentity in this image; empty when none was.
std::u16string getLoggerIdentityLogName();

// Library attach: sets the log name to this image's file name without its folder and ".so".
void attachModuleLibrary(const void* addressInLibrary) noexcept;

// Called from the library's constructor: from then on, the library learns when the process
// exits (its exit handlers run before the library's destructor then, but after it when the
// library is unloaded).
void watchProcessExit() noexcept;

// Library detach: when the library is unloaded (not when the process exits, where other threads
// may still log), frees the process logger state of this image.
void detachModuleLibrary() noexcept;

}  // namespace Ostrand::internal
