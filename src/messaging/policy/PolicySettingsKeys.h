// Names of the entries in a runner-parameter map and the pieces of dotted policy item paths,
// shared by the facilitator, the request handler and the runner-parameter builder.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/MessagingStatus.h"

namespace Messaging {

// A record of constant texts; make one where the names are needed.
struct PolicySettingsKeys {
    const std::u16string emptyText = u"";
    const std::u16string trueText = u"1";
    const std::u16string falseText = u"0";
    // Keys of a runner-parameter map.
    const std::u16string appIdKey = u"AppId";
    const std::u16string clientIdKey = u"ClientId";
    const std::u16string modeKey = u"ModeId";
    const std::u16string eventTypeKey = u"EventType";
    const std::u16string categoryKey = u"CategoryId";
    // Pieces of policy item paths.
    const std::u16string policyPrefix = u"policy_general_settings.";
    const std::u16string categoriesPart = u".message_categories";
    const std::u16string enabledSuffix = u".enabled";
    const std::u16string controlledSuffix = u".controlled";
    const std::u16string fallbackSuffix = u".fallback";
    const std::u16string timeoutThresholdSuffix = u".timeout_threshold";
    const std::u16string contextQueryKeysSuffix = u".context_query_keys";
};

// The text of a policy lookup status (2201, 2202, 2203); "Unknown failure" for any other code.
std::u16string GetPolicySettingsErrorText(int32_t code);

}  // namespace Messaging
