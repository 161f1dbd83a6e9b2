// Runs the digest reader (the "x-zelcache" record of a service answer, which the vault update
// reads) on arbitrary input. The first byte chooses how the rest becomes UTF-16 (bit 0 as in
// FuzzSupport.h). An accepted digest must name an application id the registry and the file
// system may use, and a digest written back from what was read must read the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "messaging/digest/ZelCacheManagerParam.h"
#include "messaging/json/JSONFormatter.h"
#include "messaging/product/ZelRegistry.h"

using zelfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelfuzz::QuietLogs();
    if (size == 0) {
        return 0;
    }
    const std::u16string text = zelfuzz::Utf16Of(data + 1, size - 1, (data[0] & 1) != 0);
    Messaging::ZelCacheManagerParam read;
    if (!Messaging::ReadDigest(text, read)) {
        Check(read.app_id.empty() && read.cache_content_url.empty() && read.lastsync.empty() &&
              read.client_id.empty());
        return 0;
    }
    Check(read.app_id.empty() || Messaging::Utilities::IsValidApplicationId(read.app_id));

    Quillon::JSONFormatter written;
    written.AddString(u"app_id", read.app_id);
    written.AddString(u"cache_content_url", read.cache_content_url);
    written.AddString(u"lastsync", read.lastsync);
    written.AddString(u"client_id", read.client_id);
    Messaging::ZelCacheManagerParam again;
    Check(Messaging::ReadDigest(written.Serialize(), again));
    Check(again.app_id == read.app_id && again.cache_content_url == read.cache_content_url &&
          again.lastsync == read.lastsync && again.client_id == read.client_id);
    return 0;
}
