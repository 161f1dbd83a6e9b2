#include "messaging/policy/PolicySettingsKeys.h"

namespace Messaging {

std::u16string GetPolicySettingsErrorText(int32_t code) {
    switch (code) {
        case kPolicyStatusInvalidInput:
            return u"GetPolicySettings() has invalid input";
        case kPolicyStatusEmptyValue:
            return u"Marl GetPolicyItem has empty result";
        case kPolicyStatusMarlFailed:
            return u"Marl GetPolicyItem Failed";
        default:
            return u"Unknown failure";
    }
}

}  // namespace Messaging
