// The service platform's local cache: one item by application id and service key, and the last
// cadence status that the runner and the retrieval module keep there.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "platformclient/MarlGenericCacheObjectAPI.h"

namespace Messaging::Utilities {

// Service key of the last cadence status: {"last_cadencecall_status": true|false}.
inline constexpr char16_t kRunnerServiceKey[] = u"local.hobrin";
inline constexpr char16_t kLastCadenceStatusMember[] = u"last_cadencecall_status";

// The reads' answers that name the stored record's state: none stored under the key, or one
// stored that is no JSON object or has no boolean status.
inline constexpr DWORD kErrorNothingStored = ERROR_NOT_FOUND;     // 1168
inline constexpr DWORD kErrorNotJsonObject = ERROR_INVALID_DATA;  // 13
inline constexpr DWORD kErrorNoCadenceStatus = ERROR_READ_FAULT;  // 30

// Reads one item through `cache` (empty: a new cache object), initialised here unless it is:
// 0 with the item's text (none counts as empty), 12 when the cache object cannot be
// initialised, 1168 when nothing is stored under the key, 1359 when the item cannot be read.
// Needs COM on the calling thread.
DWORD GetMarlLocalCacheData(const std::u16string& applicationId, const std::u16string& serviceKey,
                            std::u16string& data,
                            std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI> cache = nullptr);

// The application's last cadence status: 0 with `status` set; 87 for an empty application id,
// the cache read's 12, 1168 or 1359, 13 when the item is not a JSON object, 30 when it has no
// boolean "last_cadencecall_status". `status` changes only on success.
DWORD GetLastCadenceCallStatus(const std::u16string& applicationId, bool& status,
                               std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI> cache = nullptr);

// Writes one item through `cache` (empty: a new cache object), initialised here unless it is:
// 0; 12 when the cache object cannot be initialised, 1359 when the item cannot be written.
DWORD SetMarlLocalCacheData(const std::u16string& applicationId, const std::u16string& serviceKey,
                            const std::u16string& data,
                            std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI> cache = nullptr);

// Writes the application's last cadence status, keeping the other members of a stored object
// (a missing or unreadable item starts from {"last_cadencecall_status":true}): 0; 87 for an
// empty application id, 13 when the stored item is not a JSON object, or the write's 12 or 1359.
DWORD UpdateLastCadenceCallStatus(
    const std::u16string& applicationId, bool status,
    std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI> cache = nullptr);

}  // namespace Messaging::Utilities
