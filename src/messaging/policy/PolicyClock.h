// The wall clock of the policy state: seconds since 1970-01-01 UTC. Tests give a fake one.
#pragma once

#include <cstdint>
#include <memory>

namespace Messaging {

class PolicyClock {
public:
    virtual ~PolicyClock() = default;
    // Seconds since 1970-01-01 UTC, cut to 32 bits as the registry stores them.
    virtual uint32_t NowSeconds() const = 0;

    // The system clock.
    static std::shared_ptr<PolicyClock> System();
};

}  // namespace Messaging
