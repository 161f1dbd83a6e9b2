/*
 * Maps an application context to the analytics dimensions of kContextDimensions: one pair per
 * table row in table order, with an empty value for each missing field.
 */
#include "diagnostics/names/ZelConstants.h"

namespace Messaging::Constants {

std::vector<std::pair<std::u16string, std::u16string>> ContextToDimensions(
    const std::map<std::u16string, std::u16string>& context) {
    std::vector<std::pair<std::u16string, std::u16string>> out;
    out.reserve(kContextDimensions.size());
    for (const auto& entry : kContextDimensions) {
        const auto it = context.find(entry.field);
        out.emplace_back(entry.dimension, it != context.end() ? it->second : std::u16string());
    }
    return out;
}

}  // namespace Messaging::Constants
