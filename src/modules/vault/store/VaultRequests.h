// The records a vault request is read into and the collation inputs made from them.
#pragma once

#include <cstddef>
#include <map>
#include <string>

// What the dynamic content of one content question may carry (sizes in UTF-16 units). Every
// pair costs a pass over the collated text, so a request past these is refused whole.
inline constexpr size_t kMaxDynamicContentPairs = 64;
inline constexpr size_t kMaxDynamicPlaceholderLength = 256;
inline constexpr size_t kMaxDynamicValueLength = 16 * 1024;

// Whose request a vault reads for, as the bus stamped its sender: root's (and this process's
// user's) requests read through a connection of their own, so none waits behind a statement
// run for another user.
enum class VaultLane { Others, Root };

// A viewer-list question: which viewer types the vault offers for a culture, event type and
// category.
struct QueryCacheRequest {
    std::u16string caller = {};
    std::u16string appid = {};
    std::u16string culture = {};
    std::u16string category = {};
    std::u16string eventtype = {};
    std::u16string productstate = {};
    std::u16string productstatus = {};
    VaultLane lane = VaultLane::Others;
};

// A content question: the collated content of one viewer type.
struct GetContentRequest : QueryCacheRequest {
    std::u16string alertid = {};
    std::u16string viewertype = {};
    std::u16string contextinfo = {};
    // Placeholder to value, ordered by code unit.
    std::map<std::u16string, std::u16string> dynamicContent = {};
};

// An audit question about the vault of one application.
struct CacheIntegrityRequest {
    std::u16string appid = {};
    std::u16string hobrincmdlinearg = {};
    VaultLane lane = VaultLane::Others;
};

// What the collation puts into a content template, all UTF-8.
struct ContentCollationParams {
    std::string sessionId = {};
    std::string clientId = {};
    std::string cacheContentVersion = {};
    std::string alertId = {};
    std::string contextInfo = {};
    // Placeholder to value, in ascending byte order of the placeholder.
    std::map<std::string, std::string> dynamicContent = {};
};
