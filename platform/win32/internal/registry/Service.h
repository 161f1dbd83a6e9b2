// The machine's registry service. The registry database is readable and writable by the
// machine's owner alone (root; for a machine root a user made for themselves, that user), as
// the kernel alone holds the registry on Windows. The owner's processes open it directly; every
// other process reaches it through this service, over the unix socket <root>/registry/socket.
// The service serves each call as the connected process's user (its peer credentials), against
// key security exactly as the direct path checks it: HKEY_CURRENT_USER is the caller's own hive,
// handles are the connection's own and close when it ends.
//
// Without a running service a user's call fails with ERROR_SERVICE_NOT_ACTIVE (and a line on
// standard error once per process); the database file is never opened. start-registry starts
// and stops the service of one machine root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/VolumeSpace.h"
#include "base/errors.h"

namespace win32::registry {

// The socket the service of the current machine root listens on.
WIN32_INTERNAL Result<std::string> ServiceSocketPath();

// Serves the current machine's registry on its socket until `stopFd` becomes readable, calling
// `listening` once clients can connect. Answers ERROR_SUCCESS after a clean stop, else the error
// that kept it from serving. The caller must be the machine's owner.
[[nodiscard]] WIN32_INTERNAL DWORD ServeRegistry(int stopFd,
                                                 const std::function<void()>& listening);

// For the layer's own tests: routes this process's registry calls through the service even
// where it could open the database itself.
WIN32_INTERNAL void UseRegistryServiceForThisProcess(bool use);

// What a caller's writes are held to (see ScopedRegistryCaller).
struct CallerLimits {
    uint64_t hiveQuota = 0;   // bytes a user hive may hold; 0 for none
    uint64_t usersQuota = 0;  // bytes all user hives may hold together; 0 for none
    // Whether a write that grows the registry must leave `freeMargin` bytes free on the
    // registry's volume, as `volumeFree` reads it (statvfs when empty).
    bool keepFree = false;
    uint64_t freeMargin = 0;
    VolumeFreeBytes volumeFree;
};

// Runs the registry's checks on this thread for another user, as the service does for each
// client (HKEY_CURRENT_USER becomes that user's hive), while the object lives. With a
// `hiveQuota` (bytes, 0 for none), a write that would make a user hive under HKEY_USERS hold
// more fails with ERROR_NOT_ENOUGH_QUOTA; with a `usersQuota`, so does one that would make all
// user hives together hold more (see store::AllHivesBytes); with `keepFree`, so does any write
// that grows the registry (in a user hive or not) by more than what leaves its volume the margin
// free, and it changes nothing. Writes without these limits, the owner's, are never refused for
// any of them.
class WIN32_INTERNAL ScopedRegistryCaller {
public:
    ScopedRegistryCaller(uid_t uid, gid_t gid, uint64_t hiveQuota = 0, uint64_t usersQuota = 0);
    ScopedRegistryCaller(uid_t uid, gid_t gid, CallerLimits limits);
    ~ScopedRegistryCaller();
    ScopedRegistryCaller(const ScopedRegistryCaller&) = delete;
    ScopedRegistryCaller& operator=(const ScopedRegistryCaller&) = delete;
};

// Which quota refused the last write of this thread that failed with ERROR_NOT_ENOUGH_QUOTA
// (None when none did since the last ask); asking forgets it.
enum class QuotaRefusal { None, Hive, AllUsers, FreeSpace };
WIN32_INTERNAL QuotaRefusal TakeQuotaRefusal();

}  // namespace win32::registry
