// Number and path texts of the policy manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Messaging::policytext {

// The leading decimal digits of a policy item value, after white space and an optional '+':
// "45x" gives 45, text without leading digits gives 0. Saturates at 2147483647, so the value
// means the same to callers that hold it signed.
uint32_t LeadingDecimal(const std::u16string& text);

// A decimal number as the standard string-to-integer conversion reads it (leading white space
// and a sign allowed, anything after the digits ignored); nullopt when the text does not start
// with a number or the number does not fit 32 bits.
std::optional<int32_t> StandardDecimal(const std::u16string& text);

// True when the text may stand between the dots of a policy item path: it holds no dot.
bool IsPathPart(const std::u16string& text);

}  // namespace Messaging::policytext
