// The application context (the enrollment data the service platform holds for an application)
// as a flat map of dotted keys, as the vault's cache audit compares it with the rules recorded
// in a vault file.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "messaging/json/JsonText.h"
#include "platformclient/MarlClientAPI.h"
#include "messaging/policy/PolicyTypes.h"

namespace zelhelper {

// Dotted key to text value; keys compare without regard to ASCII letter case, and inserting a
// key that is present keeps the first entry.
using FlatTextMap =
    std::unordered_map<std::u16string, std::u16string, Messaging::CaseInsensitiveHash,
                       Messaging::CaseInsensitiveEqual>;

// Asks the client for the application's context and flattens it into the map. The map stays
// empty (a level-4 line says why; the context itself is never logged) for an empty id, a failed
// call, an empty context or text that is not a JSON object. The client must be initialised,
// with COM on the calling thread. The same reading as the web-service client's, into a map
// whose keys ignore letter case.
void GetAppContext(const std::shared_ptr<Ostrand::MarlClientAPI>& client,
                   const std::u16string& applicationId, FlatTextMap& context);

}  // namespace zelhelper

// Every string member of the object, at any depth, as one entry: the member names joined by "."
// (after the prefix, when it is not empty) to the string. Numbers, booleans, null and arrays
// are left out.
void flattenJsonObject(const Quillon::json::Value& object, zelhelper::FlatTextMap& map,
                       const std::u16string& prefix);
