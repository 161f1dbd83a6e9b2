// The emulated machine's drive letters, from "machine/drives.ini" (see fileapi.h).
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"

namespace win32::drives {

struct Drive {
    char16_t letter = u'C';  // upper case
    std::string folder;      // the Linux folder of the drive's root
    UINT type = 0;           // DRIVE_*
};

// The drives in letter order; ERROR_INVALID_DATA for a section that is not a drive name, a
// missing or relative Path, or an unknown Type.
WIN32_INTERNAL Result<std::vector<Drive>> LoadDrives();

// The settings file of a new machine: drive C: at the machine root, fixed.
WIN32_INTERNAL std::string DefaultDrivesFile(const std::string& machineRoot);

// The drive letter of "X:" or "X:\" (upper case), 0 for anything else.
WIN32_INTERNAL char16_t DriveLetterOf(std::u16string_view name);

}  // namespace win32::drives
