// Helpers of the messaging services for the show-request sequencer: a JSON value as compact
// wide text, and application-context attributes under their analytics dimension names.
#pragma once

#include <map>
#include <string>

#include "messaging/json/JsonText.h"

namespace Messaging {

// The value's compact JSON text (no blanks, members in document order).
std::u16string JsonValueToString(const Quillon::json::Value& value);

// Sets every analytics dimension of the context table in `target` to the source's value of its
// application-context key, or to the empty text when the source lacks it; entries already in
// the target under those names are overwritten, others are kept.
void MapAppContextToAnalytics(const std::map<std::u16string, std::u16string>& source,
                              std::map<std::u16string, std::u16string>& target);

}  // namespace Messaging
