// The properties of one analytics event: names to text values, each name once; the iteration
// order is not defined.
#pragma once

#include <string>
#include <unordered_map>

namespace Ostrand::Analytics {

using PropertySet = std::unordered_map<std::u16string, std::u16string>;

}  // namespace Ostrand::Analytics
