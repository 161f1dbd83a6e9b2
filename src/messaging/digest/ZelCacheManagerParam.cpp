/*
 * Reads a digest's JSON text into a ZelCacheManagerParam: the four strings first, then the app_id
 * check.
 */
#include "messaging/digest/ZelCacheManagerParam.h"

#include "messaging/json/JSONFormatter.h"
#include "messaging/product/ZelRegistry.h"

namespace Messaging {

bool ReadDigest(const std::u16string& text, ZelCacheManagerParam& param) {
    Quillon::JSONFormatter json;
    ZelCacheManagerParam read;
    if (!json.Parse(text) || !json.GetString(u"app_id", read.app_id) ||
        !json.GetString(u"cache_content_url", read.cache_content_url) ||
        !json.GetString(u"lastsync", read.lastsync) ||
        !json.GetString(u"client_id", read.client_id)) {
        return false;
    }
    if (!read.app_id.empty() && !Utilities::IsValidApplicationId(read.app_id)) {
        return false;
    }
    // Moved only after every check passed, so a rejected digest leaves the caller's param as it
    // was.
    param = std::move(read);
    return true;
}

}  // namespace Messaging
