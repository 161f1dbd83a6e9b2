// The identity the process logger is built from: set by the deliverable before its first log
// call, read once when the holder is built. Each image that links the logging code keeps its
// own copy (the library is linked statically with hidden symbols).
#pragma once

#include <optional>
#include <string>

#include <windows.h>

namespace ETWLogging::internal {

struct LoggerIdentity {
    std::optional<std::u16string> appCode;
    std::optional<std::u16string> logName;
    HMODULE module = nullptr;
    std::optional<std::u16string> suffix;
    DWORD mechanismOverride = 0;
};

// A copy of the identity as it stands now.
LoggerIdentity CurrentIdentity();

// Later calls of SetLoggerIdentity change nothing.
void FreezeIdentity();

// Frees the identity when the image is unloaded; a later use starts again from the default
// identity.
void ReleaseIdentity();

}  // namespace ETWLogging::internal
