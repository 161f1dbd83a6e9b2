// The local cache: one text per application id and service key, kept in an SQLite database
// under the machine root (unkeyed, write-ahead log, waits for other processes' locks), so every
// process of the machine reads what another one stored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Status.h"

namespace marl {

struct CacheEntry {
    std::string appId;
    std::string serviceKey;
    std::string data;
};

// nullopt (and success) when nothing is stored for the pair.
Status CacheGet(const std::string& appId, const std::string& serviceKey,
                std::optional<std::string>& data);
// Stores or replaces the text of the pair.
Status CacheSet(const std::string& appId, const std::string& serviceKey, const std::string& data);
// Every entry, ordered by application id and service key.
Status CacheList(std::vector<CacheEntry>& entries);

}  // namespace marl
