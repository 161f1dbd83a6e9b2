/*
 * Fetches an application's context text through a client object, parses it as JSON and flattens it
 * into a map from dotted key paths to string values. GetAppContext logs an error and leaves the
 * map untouched when the id is empty, the client is null or its call fails, the answer is empty,
 * or the text is not a JSON object. Only then does flattenJsonObject walk the object recursively.
 */
#include "ZelCommon/ZelHelper.h"

#include <windows.h>

#include "diagnostics/ETWLogging.h"
#include "foundation/com/UniqueBstr.h"

namespace zelhelper {

void GetAppContext(const std::shared_ptr<Ostrand::MarlClientAPI>& client,
                   const std::u16string& applicationId, FlatTextMap& context) {
    constexpr char16_t kFunction[] = u"zelhelper::GetAppContext";
    if (applicationId.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to fetch application context, empty application ID");
        return;
    }
    using Ambertide::com::UniqueBstr;
    UniqueBstr id = UniqueBstr::FromText(applicationId);
    UniqueBstr text;
    // A null client is treated as a failed call (E_POINTER), so it takes the same error path.
    const HRESULT hr = client ? client->GetAppContext(id.Get(), text.Out()) : E_POINTER;
    if (FAILED(hr)) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to get application context");
        return;
    }
    const std::u16string json = text.ToText();
    if (json.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Application doesn't have context set");
        return;
    }
    Quillon::json::Document document;
    if (!Quillon::json::ParseText(document, json) || !document.IsObject()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Invalid application context %s", json);
        return;
    }
    // An empty prefix keeps top-level keys free of a leading dot.
    flattenJsonObject(document, context, u"");
}

}  // namespace zelhelper

void flattenJsonObject(const Quillon::json::Value& object, zelhelper::FlatTextMap& map,
                       const std::u16string& prefix) {
    if (!object.IsObject()) {
        return;
    }
    for (const auto& member : object.GetObject()) {
        const std::u16string name(member.name.GetString(), member.name.GetStringLength());
        // For {"a":{"b":"x"},"c":"y","n":1} this yields a.b → x and c → y.
        const std::u16string key = prefix.empty() ? name : prefix + u"." + name;
        // Nested objects recurse with the joined key; numbers, booleans, null and arrays are
        // skipped without a log.
        if (member.value.IsObject()) {
            flattenJsonObject(member.value, map, key);
        } else if (member.value.IsString()) {
            map.emplace(key,
                        std::u16string(member.value.GetString(), member.value.GetStringLength()));
        }
    }
}
