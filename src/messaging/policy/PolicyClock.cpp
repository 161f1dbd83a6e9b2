/*
 * Supplies the system wall clock for policy timestamps. NowSeconds reads std::chrono::system_clock
 * as whole seconds and narrows them to 32 bits, and System returns one shared instance that is
 * built on the first call.
 */
#include "messaging/policy/PolicyClock.h"

#include <chrono>

namespace Messaging {
namespace {

class SystemPolicyClock final : public PolicyClock {
public:
    uint32_t NowSeconds() const override {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(since).count());
    }
};

}  // namespace

std::shared_ptr<PolicyClock> PolicyClock::System() {
    static const std::shared_ptr<PolicyClock> clock = std::make_shared<SystemPolicyClock>();
    return clock;
}

}  // namespace Messaging
