/*
 * Forwards a value to WriteCompact, and copies each dimension-value pair that
 * Constants::ContextToDimensions yields for the source into the target map, replacing entries of
 * the same name.
 */
#include "messaging/json/SequencerHelpers.h"

#include "diagnostics/names/ZelConstants.h"

namespace Messaging {

std::u16string JsonValueToString(const Quillon::json::Value& value) {
    return Quillon::json::WriteCompact(value);
}

void MapAppContextToAnalytics(const std::map<std::u16string, std::u16string>& source,
                              std::map<std::u16string, std::u16string>& target) {
    for (auto& [dimension, value] : Constants::ContextToDimensions(source)) {
        target[dimension] = std::move(value);
    }
}

}  // namespace Messaging
