// How a vault file is swapped in so that a crash at any moment leaves the registry naming the
// installed file's version. The new file is first copied beside the vault as "<vault>.new" and
// flushed; "pendingsync" records its version beside "lastsync"; the copy is renamed over the
// vault (write-through); then "lastsync" takes the version and "pendingsync" goes. Recovery reads
// what a crash left: a ".new" file with "pendingsync" means the rename never happened (both are
// removed); "pendingsync" alone means it did (it becomes "lastsync"); a ".new" alone is removed.
#pragma once

#include <string>

#include <windows.h>

#include "messaging/product/ZelRegistry.h"

namespace vault {

inline constexpr char16_t kNewFileSuffix[] = u".new";

// Every value of the protocol ("pendingsync" and "lastsync") is read and written through the one
// registry seam the caller gives, so that a replacement and its recovery see the same values.

// The application's "pendingsync": 0 with the value, ERROR_FILE_NOT_FOUND when there is none, 87
// for an id that is not an application id, else the registry's error.
DWORD ReadPendingSync(Messaging::Utilities::ZelRegistry& registry,
                      const std::u16string& applicationId, std::u16string& value);
DWORD WritePendingSync(Messaging::Utilities::ZelRegistry& registry,
                       const std::u16string& applicationId, const std::u16string& value);
// 0 also when there was none.
DWORD DeletePendingSync(Messaging::Utilities::ZelRegistry& registry,
                        const std::u16string& applicationId);
// Removes "lastsync" (a vault put back that had no recorded version); 0 also when there was none.
DWORD DeleteLastSync(Messaging::Utilities::ZelRegistry& registry,
                     const std::u16string& applicationId);

// Finishes or undoes the interrupted replacement of one application's vault (vaultPath is its
// installed file). 0, or the first error (logged); what is left is retried next time.
DWORD RecoverReplacement(Messaging::Utilities::ZelRegistry& registry,
                         const std::u16string& applicationId, const std::u16string& vaultPath);

// RecoverReplacement for every application with a "pendingsync" value or a "*.db.new" file in
// the Cache folder. The second form goes through one product registry of its own.
void RecoverReplacements(Messaging::Utilities::ZelRegistry& registry,
                         const std::u16string& cacheFolder);
void RecoverReplacements(const std::u16string& cacheFolder);

}  // namespace vault
