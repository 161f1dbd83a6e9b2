/*
 * Checks that an event is a JSON object and appends it as one line to one process-wide outbox,
 * which all three calls here share. Malformed JSON or a non-object gives E_INVALIDARG and copies
 * the reason into the optional error text. Every other result comes from the outbox itself.
 */
#include "AnalyticsOutbox.h"

#include <comserver/Outbox.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace analytics {
namespace {

const comserver::Outbox& TheOutbox() {
    static const comserver::Outbox outbox("analytics/outbox.jsonl");
    return outbox;
}

HRESULT Fail(HRESULT hr, const std::string& what, std::string* error) {
    if (error != nullptr) {
        *error = what;
    }
    return hr;
}

}  // namespace

HRESULT AppendEvent(const std::string& eventJson, std::string* error) {
    rapidjson::Document document;
    document.Parse(eventJson.c_str(), eventJson.size());
    if (document.HasParseError()) {
        return Fail(E_INVALIDARG,
                    std::string("The event is not JSON: ") +
                        rapidjson::GetParseError_En(document.GetParseError()),
                    error);
    }
    if (!document.IsObject()) {
        return Fail(E_INVALIDARG, "The event must be a JSON object", error);
    }
    // The event is stored as it was given; a well-formed object has line breaks only between
    // tokens, where a space means the same.
    std::string line = eventJson;
    // For example {"a":\n1} is stored as {"a": 1}. A raw line break cannot sit inside a valid JSON
    // string, so only whitespace between tokens changes.
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return TheOutbox().Append(line, error);
}

HRESULT ReadOutbox(std::string& text, std::string* error) {
    return TheOutbox().Read(text, error);
}

HRESULT ClearOutbox(std::string* error) {
    return TheOutbox().Clear(error);
}

}  // namespace analytics
