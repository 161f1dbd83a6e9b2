// Runs the vault module's readers of bus requests on arbitrary payloads. The first byte chooses
// how the rest becomes UTF-16 (bit 0 as in FuzzSupport.h) and, in bits 1 to 3, the request: the
// content query and its dynamic content, the viewer types question, the vault audit with the
// runner arguments built from it, the category status and the live message. No facilitator is
// at hand, so the last two end after reading the request.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "messaging/product/ZelRegistry.h"
#include "modules/vault/module/CVessoryFacadeShim.h"
#include "modules/vault/module/CVessoryModuleImpl.h"
#include "modules/vault/module/RunnerArguments.h"

using zelfuzz::Check;

namespace {

// What an audit of an attached vault (whose application id is a valid one) gives the runner never
// holds a quote or a line break, so it stays the arguments it was built as.
void CheckRunnerArguments(const CacheIntegrityRequest& request) {
    if (!Messaging::Utilities::IsValidApplicationId(request.appid)) {
        return;
    }
    for (const std::vector<std::u16string>& keys :
         {std::vector<std::u16string>{}, std::vector<std::u16string>{request.hobrincmdlinearg}}) {
        std::u16string arguments;
        if (vault::BuildRunnerArguments(request.appid, request.hobrincmdlinearg, keys, arguments) ==
            0) {
            Check(arguments.find_first_of(u"\"\r\n") == std::u16string::npos);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelfuzz::QuietLogs();
    if (size == 0) {
        return 0;
    }
    const std::u16string payload = zelfuzz::Utf16Of(data + 1, size - 1, (data[0] & 1) != 0);
    switch ((data[0] >> 1) & 7) {
        case 0: {
            QueryCacheRequest request;
            (void)CVessoryModuleImpl::ParseQueryCacheRequest(payload, request);
            break;
        }
        case 1: {
            GetContentRequest request;
            if (CVessoryModuleImpl::ParseGetContentRequest(payload, request)) {
                std::u16string out;
                (void)CVessoryModuleImpl::BuildContentReply(
                    out, request.alertid, request.alertid, request.viewertype, request.contextinfo);
            }
            break;
        }
        case 2: {
            std::map<std::u16string, std::u16string> dynamicContent;
            (void)CVessoryModuleImpl::ParseDynamicContent(payload, dynamicContent);
            break;
        }
        case 3: {
            CacheIntegrityRequest request;
            if (CVessoryModuleImpl::ParseCacheIntegrityRequest(payload, request)) {
                CheckRunnerArguments(request);
            }
            break;
        }
        default: {
            CVessoryFacadeShim shim([](const std::u16string&) { return nullptr; });
            std::u16string out;
            if (((data[0] >> 1) & 1) != 0) {
                (void)shim.GetCategoryStatus(payload, out);
            } else {
                (void)shim.GetLiveMessage(payload, out);
            }
            break;
        }
    }
    return 0;
}
