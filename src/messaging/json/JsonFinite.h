// A check that every number of a parsed JSON document is finite. RapidJSON reads some numbers
// beyond the double range (1941110001e300) as infinity instead of failing, and no writer can put
// infinity back as JSON: a document holding one would be written cut short.
#pragma once

#include <cmath>
#include <vector>

#include <rapidjson/document.h>

namespace ZelJson {

// True when no number in `root` is infinite or not a number. Walks with a list of its own, not
// the stack, so a document nested as deep as an iterative parse allows is checked as well.
template <typename Encoding, typename Allocator>
bool AllNumbersFinite(const rapidjson::GenericValue<Encoding, Allocator>& root) {
    using Value = rapidjson::GenericValue<Encoding, Allocator>;
    std::vector<const Value*> pending{&root};
    while (!pending.empty()) {
        const Value* value = pending.back();
        pending.pop_back();
        if (value->IsDouble()) {
            if (!std::isfinite(value->GetDouble())) {
                return false;
            }
        } else if (value->IsArray()) {
            for (const Value& element : value->GetArray()) {
                pending.push_back(&element);
            }
        } else if (value->IsObject()) {
            for (const auto& member : value->GetObject()) {
                pending.push_back(&member.value);
            }
        }
    }
    return true;
}

}  // namespace ZelJson
