// The device's cohort: the platform's local cache keeps it under the service key
// "Marl_Cohort_V1" as {"old" or "new": "<flat JSON object text with "id" and "name">"}; this
// reads the item and turns its id into a number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platformclient/MarlGenericCacheObjectAPI.h"

namespace Messaging {

class FacilitatorCohortImpl {
public:
    // Status codes of an id text that cannot be converted.
    static constexpr int32_t kEmptyId = 1001;
    static constexpr int32_t kInvalidId = 1002;

    explicit FacilitatorCohortImpl(std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI> cache);
    virtual ~FacilitatorCohortImpl() = default;

    // The cohort id, -1 when none could be read. status is written only when an id text could
    // not be converted: kEmptyId, or kInvalidId (not all decimal digits, or too large for a
    // signed 32-bit number).
    virtual int32_t GetCohortId(int32_t& status);

    // True when the item was understood; an item with no members gives empty texts and true.
    bool ParseCohortData(const std::u16string& text, std::u16string& id, std::u16string& name);

private:
    std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI> cache_;
};

}  // namespace Messaging
