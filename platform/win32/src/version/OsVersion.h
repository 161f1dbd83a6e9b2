// The operating system the emulated machine poses as, from its settings file
// "<machine root>/machine/osversion.ini", section [Version] (see winver.h for the keys). Keys
// that are missing keep the default: Windows 10.0, build 19045, NT platform, no service pack,
// workstation. Tests write the file to pose as other versions.
#pragma once

#include <string>

#include "winver.h"

#include "base/errors.h"

namespace win32 {

struct OsVersion {
    DWORD major = 10;
    DWORD minor = 0;
    DWORD build = 19045;
    DWORD revision = 0;
    DWORD platformId = VER_PLATFORM_WIN32_NT;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    WORD suiteMask = 0x0100;  // VER_SUITE_SINGLEUSERTS
    BYTE productType = VER_NT_WORKSTATION;
};

// The machine's OS version; ERROR_BAD_FORMAT when a value in the file is not a number.
WIN32_INTERNAL Result<OsVersion> LoadOsVersion();

// The version functions answer for "<System folder>/kernel32.dll" with a record made from the OS
// version when no such file exists, so the OS probe finds the product version it expects.
WIN32_INTERNAL bool IsSystemKernelPath(const std::string& path);
WIN32_INTERNAL std::string KernelVersionDescriptor(const OsVersion& os);

// The VerifyVersionInfoW comparison against a given OS version: ERROR_SUCCESS,
// ERROR_OLD_WIN_VERSION or ERROR_BAD_ARGUMENTS.
[[nodiscard]] WIN32_INTERNAL DWORD VerifyAgainst(const OsVersion& os,
                                                 const OSVERSIONINFOEXW& wanted, DWORD typeMask,
                                                 ULONGLONG conditionMask);

}  // namespace win32
