/*
 * Maps the three policy lookup failure statuses to fixed texts for log lines; any other code, the
 * success status included, gives "Unknown failure".
 */
#include "messaging/policy/PolicySettingsKeys.h"

namespace Messaging {

std::u16string GetPolicySettingsErrorText(int32_t code) {
    switch (code) {
        case kStatusPolicyInvalidInput:
            return u"GetPolicySettings() has invalid input";
        case kStatusPolicyEmptyValue:
            return u"Marl GetPolicyItem has empty result";
        case kStatusPolicyMarlFailed:
            return u"Marl GetPolicyItem Failed";
        default:
            return u"Unknown failure";
    }
}

}  // namespace Messaging
