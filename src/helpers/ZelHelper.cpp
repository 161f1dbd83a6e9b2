/*
 * Bridges the web-service readers to the case-insensitive FlatTextMap: GetAppContext and
 * flattenJsonObject each pass a callback that emplaces every key and value, so a key met twice, in
 * any letter case, keeps its first value.
 */
#include "helpers/ZelHelper.h"

#include "messaging/webservice/RequestHandler.h"

namespace zelhelper {

void GetAppContext(const std::shared_ptr<Ostrand::MarlClientAPI>& client,
                   const std::u16string& applicationId, FlatTextMap& context) {
    ReadAppContext(client, applicationId, [&context](std::u16string&& key, std::u16string&& value) {
        context.emplace(std::move(key), std::move(value));
    });
}

}  // namespace zelhelper

void flattenJsonObject(const Quillon::json::Value& object, zelhelper::FlatTextMap& map,
                       const std::u16string& prefix) {
    zelhelper::FlattenStrings(object, prefix, [&map](std::u16string&& key, std::u16string&& value) {
        map.emplace(std::move(key), std::move(value));
    });
}
