// The registry store's lookups that the platform's other libraries, tools and benchmarks share
// (the rest of the store is the registry area's own, src/registry/KeyStore.h). Callers run them
// inside a Database transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "registry/Database.h"

namespace win32::registry::store {

// ERROR_FILE_NOT_FOUND when there is no such child or key.
WIN32_INTERNAL Result<int64_t> FindChild(Database& db, int64_t parent, std::string_view name);
// What the key and everything below it hold: names, classes, security and value data, in bytes
// (names counted in characters).
WIN32_INTERNAL Result<int64_t> SubtreeBytes(Database& db, int64_t id);
// What a user hive holds, as SubtreeBytes counts it, read from the running count kept with the
// hive: every write below changes it in its own transaction, so asking costs the same however
// large the hive is. A hive without a count (one written by an earlier build) is counted whole
// once and keeps the count from then on; call it inside a write transaction.
WIN32_INTERNAL Result<int64_t> HiveBytes(Database& db, int64_t hive);
// What the user hives that keep a count hold together (a hive is counted from its first write
// under a quota on): the total the registry service bounds for all users.
WIN32_INTERNAL Result<int64_t> AllHivesBytes(Database& db);

}  // namespace win32::registry::store
