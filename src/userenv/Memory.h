// The machine's drives and video memory for the user-environment report, in megabytes (bytes
// divided by 1048576, rounded down).
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace ZelCommon::UserEnv {

struct DriveInfo {
    std::u16string name;  // "C:"
    ULONGLONG totalMB = 0;
    ULONGLONG freeMB = 0;
};

class Memory {
public:
    // Appends a record per fixed drive that is ready: 0, the drive list's error, or the error of
    // a free-space read other than "not ready" (sub-status 2303; the walk stops there).
    DWORD GetDriveInfo(DWORD& subStatus);

    std::vector<DriveInfo> drives;
};

// Appends "C:", "D:" … for the machine's drive roots; 0 or GetLastError.
DWORD GetDriveList(std::vector<std::u16string>& names);

// The video memory of the last adapter WMI enumerates, in megabytes; left as it is without one.
// COM must be initialised on the calling thread. The sub-status names the failing WMI step
// (2305 locator, 2306 connection, 2307 proxy security, 2308 query).
HRESULT GetGraphicsMemory(UINT32& megabytes, DWORD& subStatus);

}  // namespace ZelCommon::UserEnv
