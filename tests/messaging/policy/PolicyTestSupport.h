// Collaborators of the policy manager's tests: a clock the test sets (the service-platform client
// they script is messaging/marl/testing/FakeMarlClient.h).
#pragma once

#include <cstdint>

#include "messaging/policy/PolicyClock.h"

namespace policytest {

class FakeClock : public Messaging::PolicyClock {
public:
    uint32_t now = 1700000000;
    uint32_t NowSeconds() const override { return now; }
};

}  // namespace policytest
