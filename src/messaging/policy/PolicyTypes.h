// Records of the policy manager: the general settings of a policy document, the status of one
// policy item lookup, and the cache-integrity keys.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <windows.h>

#include "messaging/policy/PolicySettingsKeys.h"

namespace Messaging {

struct PolicyGeneralSettings {
    bool enabled = false;
    int32_t ttlCallFrequency = 14400;
    int32_t retryFrequency = 300;
    int32_t retryMaxAttempts = 10;
    int32_t glancerFallbackTime = 0;
};

// value: the category is enabled, or the item was read. result: HRESULT of the Marl call (0 when
// none was made). status: kStatus* (2001, 2201, 2202, 2203).
struct PolicyItemResult {
    bool value = true;
    HRESULT result = 0;
    int32_t status = kStatusSuccess;
};

// ASCII case-insensitive comparison and a hash consistent with it.
struct CaseInsensitiveHash {
    size_t operator()(const std::u16string& text) const;
};
struct CaseInsensitiveEqual {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
};

// Cache-integrity key to its serve-stale flag; keys compare without regard to case.
using CacheIntegrityKeyMap =
    std::unordered_map<std::u16string, bool, CaseInsensitiveHash, CaseInsensitiveEqual>;

}  // namespace Messaging
