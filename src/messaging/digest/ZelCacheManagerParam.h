// The digest: the announcement, carried in the web service's "x-zelcache" header and passed on
// unread over the bus, that a newer vault file exists for an application. Only the vault update
// reads it.
#pragma once

#include <string>

namespace Messaging {

// A digest as read: four texts, none checked for emptiness here.
struct ZelCacheManagerParam {
    std::u16string app_id;
    std::u16string cache_content_url;
    std::u16string client_id;
    std::u16string lastsync;
};

// Reads a digest: one JSON object whose "app_id", "cache_content_url", "lastsync" and "client_id"
// are strings (in any order, other members ignored). False when it is unusable: not a JSON
// object, one of the four missing or not a string, or an app_id that is neither empty nor an
// application id (IsValidApplicationId), since it names a file and a registry key.
bool ReadDigest(const std::u16string& text, ZelCacheManagerParam& param);

}  // namespace Messaging
