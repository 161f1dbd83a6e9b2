// The registry service's limits: what one user's connections may make the service hold. They
// live in the text file "settings/registry.conf" under the machine root, one "key = value" per
// line, each a whole decimal number ('#' starts a comment line):
//
//   change-limit = ms            a change of several calls, from its Begin to its end
//   write-hold-limit = ms        one call of a change holds the registry's writes (everyone's)
//                                at most this long while the change is applied again (it holds
//                                none between its calls)
//   change-calls = n             calls a change that writes may make that are kept to be applied
//                                again (each later call of it applies them all again)
//   frame-limit = ms             a request, from its first byte to its last
//   connections-per-user = n     connections one user may have open
//   connections = n              connections all users may have open together (one thread
//                                each)
//   frame-memory-per-user = bytes  requests being received, for one user
//   frame-memory = bytes         requests being received, for everyone
//   user-quota = bytes           what a user hive under HKEY_USERS may hold when written
//                                through the service (names, classes, security, value data)
//   users-quota = bytes          what all user hives together may hold when written through
//                                the service (the owner's own writes are never counted
//                                against it: they go on when users have filled it)
//   free-space-margin = bytes    what a user's write leaves free on the registry's volume at
//                                least (free to processes other than root's: statvfs f_bavail);
//                                0 refuses only a write larger than what is free
//
// A change that runs past a limit is undone (ERROR_TIMEOUT); a request that runs past its limit,
// or beyond the memory bounds, closes its connection; a connection past either connection bound
// is closed at once; a write past the quota fails with ERROR_NOT_ENOUGH_QUOTA, and so does one
// past the users' total or one that would leave less than the margin free. The machine's owner,
// writing directly, is bound by none of them. The defaults' reasons are in docs/registry.md.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/errors.h"

namespace win32::registry {

struct ServiceSettings {
    uint64_t changeLimitMs = 10'000;
    uint64_t writeHoldLimitMs = 2'000;
    uint64_t changeCalls = 512;
    uint64_t frameLimitMs = 10'000;
    uint64_t connectionsPerUser = 64;
    uint64_t connections = 1024;                // sixteen users' whole shares
    uint64_t frameMemoryPerUser = 80ull << 20;  // a largest value's request, and some
    uint64_t frameMemory = 320ull << 20;
    uint64_t userQuota = 64ull << 20;
    uint64_t usersQuota = 1ull << 30;  // sixteen users' whole quotas
    uint64_t freeSpaceMargin = 64ull << 20;
};

// The settings file's path under the machine root.
inline constexpr const char* kServiceSettingsFile = "settings/registry.conf";

// Reads the settings from the text of the file. A line that cannot be read, an unknown key or a
// number out of its range fails with ERROR_BAD_CONFIGURATION.
WIN32_INTERNAL Result<ServiceSettings> ParseServiceSettings(std::string_view text);

// Reads the machine's settings; a missing file gives the defaults.
WIN32_INTERNAL Result<ServiceSettings> LoadServiceSettings();

}  // namespace win32::registry
