// CreateProcessW and CreateProcessAsUserW's common work.
#pragma once

#include "base/errors.h"
#include "processthreadsapi.h"
#include "session/Token.h"

namespace win32 {

struct StartRequest {
    const char16_t* applicationName;
    const char16_t* commandLine;
    bool inheritHandles;
    DWORD creationFlags;
    const void* environment;
    const char16_t* currentDirectory;
    const STARTUPINFOW* startupInfo;
    const TokenData* user;  // null: as the caller
};

WIN32_INTERNAL Result<PROCESS_INFORMATION> StartProcess(const StartRequest& request);

// A Windows-style path as a Linux path: '\' separates folders.
WIN32_INTERNAL std::string LinuxPath(const std::string& path);

}  // namespace win32
