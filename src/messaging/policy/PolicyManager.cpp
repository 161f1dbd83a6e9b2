/*
 * Keeps the messaging state as DWORD values under kPolicySettingsKey in HKEY_LOCAL_MACHINE, read
 * and written through the registry wrapper with its kScrambled option. These values are the
 * enabled switch, whether a policy was retrieved and when, the call frequency and the glancer
 * fallback time. Every read goes through ReadSetting, and the getters preset a default that is
 * written back when the stored value cannot be read. The injected clock stamps retrieval time,
 * which isPolicyRefreshRequired compares with now to clear the retrieved flag. ParsePolicy turns
 * the JSON general settings into PolicyGeneralSettings, and the GetDefault functions give the
 * built-in values.
 */
#include "messaging/policy/PolicyManager.h"

#include "diagnostics/ETWLogging.h"
#include "messaging/json/JsonMemberReaders.h"
#include "messaging/json/JsonText.h"
#include "messaging/policy/PolicyText.h"
#include "messaging/text/TextHelpers.h"
#include "messaging/product/ZelRegistry.h"

namespace Messaging {
namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelNormal;
using ETWLogging::LevelWarning;

// Names of the registry values under kPolicySettingsKey.
constexpr char16_t kEnabled[] = u"Enabled";
constexpr char16_t kPolicyRetrieved[] = u"PolicyRetrieved";
constexpr char16_t kTimeSincePolicyRetrieved[] = u"TimeSincePolicyRetrieved";
constexpr char16_t kFrequency[] = u"Frequency";
constexpr char16_t kGlancerFallbackTime[] = u"GlancerFallbackTime";

// 86400 seconds, one day; a retrieval stamp at least this old counts as stale.
constexpr uint32_t kPolicyLifetimeSeconds = 86400;

// The wall clock in seconds since 1970, cut to 32 bits as the registry stores it.
uint32_t NowSeconds(Ambertide::Clock& clock) {
    return static_cast<uint32_t>(clock.UnixSeconds());
}

// The log texts of switching the messaging services on or off.
struct EnableTexts {
    const char16_t* function;
    const char16_t* turning;
    const char16_t* creating;
    const char16_t* failed;
    const char16_t* done;
};

// Fields follow EnableTexts order: function, turning, creating, failed, done.
constexpr EnableTexts kEnableTexts = {u"Messaging::PolicyManager::Enable", u"Turning ZEL ON.",
                                      u"Key %s Doesn't exist. Key will be created and set to %d",
                                      u"Unable to turn on ZEL. Error: %d", u"ZEL is turned ON."};
constexpr EnableTexts kDisableTexts = {u"Messaging::PolicyManager::Disable", u"Turning off ZEL.",
                                       u"Key %s Doesn't exist. Key will be created and set to %d.",
                                       u"Unable to turn off ZEL. %d", u"ZEL is turned OFF."};

}  // namespace

std::shared_ptr<PolicyManager> PolicyManager::Create(std::shared_ptr<Ostrand::QnRegAPI> registry,
                                                     std::shared_ptr<Ambertide::Clock> clock) {
    return std::make_shared<PolicyManager>(std::move(registry), std::move(clock));
}

// A null registry is replaced by a newly made QnRegAPI and a null clock by
// Ambertide::SystemClock(), so later members dereference both without checks.
PolicyManager::PolicyManager(std::shared_ptr<Ostrand::QnRegAPI> registry,
                             std::shared_ptr<Ambertide::Clock> clock)
    : registry_(registry ? std::move(registry) : std::make_shared<Ostrand::QnRegAPI>()),
      clock_(clock ? std::move(clock) : Ambertide::SystemClock()) {}

// value is written only on full success; on any failure it keeps what the caller put there, which
// is how the getters keep a preset default. A value stored with any type or size other than a
// four-byte REG_DWORD gives ERROR_INVALID_DATA.
LONG PolicyManager::ReadSetting(const char16_t* name, DWORD& value) {
    DWORD type = REG_NONE;
    DWORD data = 0;
    ULONG bytes = sizeof data;
    const LONG status = registry_->RegReadValue(HKEY_LOCAL_MACHINE, kPolicySettingsKey, name, &type,
                                                &data, &bytes, Ostrand::QnRegAPI::kScrambled);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (type != REG_DWORD || bytes != sizeof data) {
        return ERROR_INVALID_DATA;
    }
    value = data;
    return ERROR_SUCCESS;
}

LONG PolicyManager::WriteSetting(const char16_t* name, DWORD value) {
    return registry_->RegWriteValue(HKEY_LOCAL_MACHINE, kPolicySettingsKey, name, REG_DWORD, &value,
                                    sizeof value, Ostrand::QnRegAPI::kScrambled);
}

bool PolicyManager::WriteEnabled(DWORD value) {
    // Any value other than 1 takes the disable texts, but the value itself is written as given.
    const EnableTexts& texts = value == 1 ? kEnableTexts : kDisableTexts;
    DWORD current = 0;
    // The read only decides whether to log that the value is being created; the write below
    // happens either way.
    const LONG read = ReadSetting(kEnabled, current);
    ZEL_LOG(LevelNormal, texts.function, texts.turning);
    if (read != ERROR_SUCCESS) {
        ZEL_LOG(LevelWarning, texts.function, texts.creating, kEnabled, static_cast<int>(value));
    }
    const LONG written = WriteSetting(kEnabled, value);
    if (written != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, texts.function, texts.failed, static_cast<int>(written));
        return false;
    }
    ZEL_LOG(LevelNormal, texts.function, texts.done);
    return true;
}

bool PolicyManager::Enable() {
    return WriteEnabled(1);
}

bool PolicyManager::Disable() {
    return WriteEnabled(0);
}

bool PolicyManager::IsEnabled() {
    constexpr const char16_t* kFunction = u"Messaging::PolicyManager::IsEnabled";
    const bool byDefault = GetDefaultEnabled();
    // Preset so that a failed read leaves the default in value.
    DWORD value = byDefault ? 1 : 0;
    if (ReadSetting(kEnabled, value) != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, kFunction,
                u"Unable to determine if ZEL is Enabled from registry. Setting to default");
        // Writes the default back. If that write also fails, value still holds the default, so the
        // code below returns the default as well.
        if (byDefault ? Enable() : Disable()) {
            return byDefault;
        }
    }
    ZEL_LOG(LevelNormal, kFunction, u"ZEL Enabled key set to %d.", static_cast<int>(value));
    // Only 0 and 1 are recognized; any other stored number, such as 2, is treated as off.
    if (value == 1) {
        ZEL_LOG(LevelNormal, kFunction, u"ZEL is turned on.");
        return true;
    }
    if (value == 0) {
        ZEL_LOG(LevelNormal, kFunction, u"ZEL is turned off.");
        return false;
    }
    ZEL_LOG(LevelError, kFunction,
            u"Unable to determine state of ZEL. ZEL is assumed to be turned off.");
    return false;
}

bool PolicyManager::IsPolicyRetrieved() {
    constexpr const char16_t* kFunction = u"Messaging::PolicyManager::IsPolicyRetrieved";
    DWORD value = 0;
    if (ReadSetting(kPolicyRetrieved, value) != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, kFunction,
                u"Unable to read policy retrieved value from registry. Assuming it has not been "
                u"retrieved.");
        return false;
    }
    // Only a stored 1 counts as retrieved; an unreadable value, 0 or any other number gives false.
    if (value == 1) {
        return true;
    }
    if (value != 0) {
        ZEL_LOG(LevelError, kFunction, u"Unknown value read for policy retrieved: %u", value);
    }
    return false;
}

bool PolicyManager::SetPolicyRetrieved(bool retrieved) {
    constexpr const char16_t* kFunction = u"Messaging::PolicyManager::SetPolicyRetrieved";
    if (WriteSetting(kPolicyRetrieved, retrieved ? 1 : 0) != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, kFunction, u"Unable to set PolicyRetrieved value in registry.");
        return false;
    }
    // Setting the flag to true also stamps the current time. A failed stamp is logged, but the
    // call still returns true because the flag itself was written.
    if (retrieved && !SetTimeSincePolicyRetrieved()) {
        ZEL_LOG(LevelError, kFunction,
                u"Unable to update LastPolicyRetrieved Flag. It may be re-retrieved on next run. ");
    }
    return true;
}

bool PolicyManager::SetTimeSincePolicyRetrieved() {
    if (WriteSetting(kTimeSincePolicyRetrieved, NowSeconds(*clock_)) != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, u"Messaging::PolicyManager::SetTimeSincePolicyRetrieved",
                u"Unable to set TimeSincePolicyRetrieved value in registry.");
        return false;
    }
    return true;
}

// Returns true and clears the retrieved flag when the stamp is unreadable or at least
// kPolicyLifetimeSeconds old. For stamp 1000 and now 50000 the age is 49000, below 86400, so it
// returns false and changes nothing.
bool PolicyManager::isPolicyRefreshRequired() {
    constexpr const char16_t* kFunction = u"Messaging::PolicyManager::isPolicyRefreshRequired";
    DWORD stored = 0;
    if (ReadSetting(kTimeSincePolicyRetrieved, stored) != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, kFunction,
                u"Unable to read policy refresh value from registry. Assuming policy has not been "
                u"retrieved.");
    } else {
        // Unsigned: a stored time later than now gives a large difference and counts as stale.
        const uint32_t age = NowSeconds(*clock_) - stored;
        if (age < kPolicyLifetimeSeconds) {
            ZEL_LOG(LevelNormal, kFunction, u"ZEL policy still fresh. Not forcing refresh.");
            return false;
        }
        ZEL_LOG(LevelNormal, kFunction,
                u"ZEL policy out of date. Setting flag to allow refresh on next run.");
    }
    // The result stays true even when clearing the flag fails.
    if (!SetPolicyRetrieved(false)) {
        ZEL_LOG(LevelError, kFunction,
                u"Unable to set Refresh Policy flag. Policy may be stale until next run.");
    }
    return true;
}

bool PolicyManager::GetFrequency(DWORD& frequency) {
    constexpr const char16_t* kFunction = u"Messaging::PolicyManager::GetFrequency";
    // Preset to the default, so a failed read both returns it and stores it.
    DWORD value = GetDefaultFrequency();
    if (ReadSetting(kFrequency, value) != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, kFunction,
                u"Unable to determine frequency from registry. Setting to default.");
        // If the default cannot be written, frequency is left untouched and false is returned.
        if (!SetFrequency(value)) {
            ZEL_LOG(LevelError, kFunction, u"Failed to set frequency to default.");
            return false;
        }
    }
    frequency = value;
    return true;
}

bool PolicyManager::SetFrequency(DWORD frequency) {
    constexpr const char16_t* kFunction = u"Messaging::PolicyManager::SetFrequency";
    DWORD current = 0;
    // The read only serves the warning; the write is attempted whatever it returns.
    if (ReadSetting(kFrequency, current) != ERROR_SUCCESS) {
        ZEL_LOG(LevelWarning, kFunction, u"Key %s Doesn't exist. Creating key.", kFrequency);
    }
    if (WriteSetting(kFrequency, frequency) != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, kFunction, u"Unable to Update Frequency");
        return false;
    }
    return true;
}

bool PolicyManager::GetGlancerFallbackTime(DWORD& fallbackTime) {
    constexpr const char16_t* kFunction = u"Messaging::PolicyManager::GetGlancerFallbackTime";
    DWORD value = GetDefaultGlancerFallbackTime();
    if (ReadSetting(kGlancerFallbackTime, value) != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, kFunction,
                u"Could not get glancer_fallback_time. Setting to default: %d.",
                static_cast<int>(value));
        // As in GetFrequency, the default is handed back only if it could be written to the
        // registry.
        if (!SetGlancerFallbackTime(value)) {
            ZEL_LOG(LevelError, kFunction, u"Could not set glancer fallback time to the default");
            return false;
        }
    }
    ZEL_LOG(LevelNormal, kFunction, u"glancer fallback time set to %d.", static_cast<int>(value));
    fallbackTime = value;
    return true;
}

bool PolicyManager::SetGlancerFallbackTime(DWORD fallbackTime) {
    constexpr const char16_t* kFunction = u"Messaging::PolicyManager::SetGlancerFallbackTime";
    if (WriteSetting(kGlancerFallbackTime, fallbackTime) != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, kFunction, u"Unable to Update glancer fallback time.");
        return false;
    }
    ZEL_LOG(LevelNormal, kFunction, u"The glancer fallback time has been set to %d.",
            static_cast<int>(fallbackTime));
    return true;
}

// Reads five members of policy_general_settings through getJsonStringMember and converts each with
// policytext::StandardDecimal to a 32-bit number. A missing zel_glancer_fallback_time takes the
// default; any other missing member, or any value that does not convert, returns false. Fields are
// assigned in table order, so settings may be partly filled when false comes back.
bool PolicyManager::ParsePolicy(const std::u16string& policy, PolicyGeneralSettings& settings) {
    constexpr const char16_t* kFunction = u"Messaging::PolicyManager::ParsePolicy";
    ZEL_LOG(LevelNormal, kFunction, u"Parsing policy response: %s", policy);
    Quillon::json::Document document;
    if (!Quillon::json::ParseText(document, policy)) {
        ZEL_LOG(LevelError, kFunction, u"Failed to parse policy info");
        return false;
    }
    const Quillon::json::Value* general =
        Quillon::json::FindMember(document, u"policy_general_settings");
    if (general == nullptr) {
        ZEL_LOG(LevelError, kFunction, u"Policy info JSON has incorrect format");
        return false;
    }
    // Member, where it goes, and whether it may be missing (then the default is used).
    enum class Field { Enabled, TtlCallFrequency, RetryFrequency, RetryMaxAttempts, Glancer };
    static constexpr struct {
        const char16_t* name;
        Field field;
        const char16_t* missing;
    } kMembers[] = {
        {u"zel_enabled", Field::Enabled, u"Failed to read zel_enabled from policy info."},
        {u"zel_ttl_call_frequency", Field::TtlCallFrequency,
         u"Failed to read zel_ttl_call_frequency from policy info."},
        {u"zel_retry_frequency", Field::RetryFrequency,
         u"Failed to read zel_retry_frequency from policy info."},
        {u"zel_retry_max_attempts", Field::RetryMaxAttempts,
         u"Failed to read zel_retry_max_attempts from policy info."},
        {u"zel_glancer_fallback_time", Field::Glancer,
         u"Failed to read zel_glancer_fallback_time from policy info."},
    };
    for (const auto& member : kMembers) {
        std::u16string text;
        if (!getJsonStringMember(*general, member.name, text)) {
            ZEL_LOG(LevelWarning, kFunction, member.missing);
            // Only the glancer member may be missing.
            if (member.field != Field::Glancer) {
                return false;
            }
            settings.glancerFallbackTime = static_cast<int32_t>(GetDefaultGlancerFallbackTime());
            continue;
        }
        const std::optional<int32_t> number = policytext::StandardDecimal(text);
        if (!number) {
            ZEL_LOG(LevelError, kFunction,
                    u"The value of %s in policy info is not a 32-bit decimal number.", member.name);
            return false;
        }
        switch (member.field) {
            case Field::Enabled:
                // Only exactly 1 enables; 0, 2 or -1 all give false.
                settings.enabled = *number == 1;
                break;
            case Field::TtlCallFrequency:
                settings.ttlCallFrequency = *number;
                break;
            case Field::RetryFrequency:
                settings.retryFrequency = *number;
                break;
            case Field::RetryMaxAttempts:
                settings.retryMaxAttempts = *number;
                break;
            case Field::Glancer:
                settings.glancerFallbackTime = *number;
                break;
        }
    }
    return true;
}

bool PolicyManager::GetInstallDir(std::u16string& installDir) {
    return Utilities::GetZelInstallDir(*registry_, installDir);
}

// Each DWORD default is cast to int32_t; the shown defaults (14400, 300, 10, 0) all keep their
// value.
PolicyGeneralSettings PolicyManager::GetDefaultPolicySettings() {
    PolicyGeneralSettings settings;
    settings.enabled = GetDefaultEnabled();
    settings.ttlCallFrequency = static_cast<int32_t>(GetDefaultFrequency());
    settings.retryFrequency = static_cast<int32_t>(GetDefaultRetryDelay());
    settings.retryMaxAttempts = static_cast<int32_t>(GetDefaultRetries());
    settings.glancerFallbackTime = static_cast<int32_t>(GetDefaultGlancerFallbackTime());
    return settings;
}

DWORD PolicyManager::GetDefaultFrequency() {
    return 14400;
}
DWORD PolicyManager::GetDefaultRetryDelay() {
    return 300;
}
DWORD PolicyManager::GetDefaultRetries() {
    return 10;
}
DWORD PolicyManager::GetDefaultGlancerFallbackTime() {
    // Zero is also what ParsePolicy stores when zel_glancer_fallback_time is missing.
    return 0;
}
bool PolicyManager::GetDefaultEnabled() {
    return false;
}
std::u16string PolicyManager::GetDefaultMessageTrack() {
    return u"legacy";
}
std::u16string PolicyManager::GetDefaultMessagePriority() {
    return u"P3";
}
DWORD PolicyManager::GetDefaultTtlCallFrequency() {
    return 14400;
}
DWORD PolicyManager::GetDefaultRequestTimeout() {
    return 30;
}
DWORD PolicyManager::GetDefaultAMRetries() {
    return 1;
}
DWORD PolicyManager::GetDefaultAMRetryDelay() {
    return 300;
}

}  // namespace Messaging
