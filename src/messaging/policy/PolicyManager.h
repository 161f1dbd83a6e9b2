// Typed access to policy: the machine-wide state under HKLM Software\Quillon\ZEL\Settings
// (scrambled DWORD values: Enabled, PolicyRetrieved, TimeSincePolicyRetrieved, Frequency,
// GlancerFallbackTime) and the per-application items the service platform holds. Every read
// falls back to a fixed default when the registry or the platform cannot answer, so callers
// always get a usable value. No state of its own: each call reads afresh. One thread at a time
// per call; the Marl calls need COM on the calling thread.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "foundation/time/Clock.h"
#include "foundation/registry/QnRegAPI.h"
#include "platformclient/MarlClientAPI.h"
#include "messaging/policy/PolicyTypes.h"

namespace Messaging {

inline constexpr char16_t kPolicySettingsKey[] = u"Software\\Quillon\\ZEL\\Settings";

class PolicyManager {
public:
    using MarlClient = std::shared_ptr<Ostrand::MarlClientAPI>;

    // Empty collaborators are replaced by the default registry and the system clock.
    static std::shared_ptr<PolicyManager> Create(std::shared_ptr<Ostrand::QnRegAPI> registry = {},
                                                 std::shared_ptr<Ambertide::Clock> clock = {});
    explicit PolicyManager(std::shared_ptr<Ostrand::QnRegAPI> registry = {},
                           std::shared_ptr<Ambertide::Clock> clock = {});
    virtual ~PolicyManager() = default;

    // Registry state. Writes answer true when the value was written.
    virtual bool Enable();
    virtual bool Disable();
    // "Enabled" is 1. A missing value is written with the default first; any value but 0 and 1
    // counts as off and is left as it is.
    virtual bool IsEnabled();
    virtual bool IsPolicyRetrieved();
    // Writing true also stamps the current time.
    virtual bool SetPolicyRetrieved(bool retrieved);
    // True when no retrieval time is stored or it is a day (86400 s) or more from now, counted
    // as an unsigned 32-bit difference (a time in the future counts as stale); the retrieved flag
    // is then cleared.
    virtual bool isPolicyRefreshRequired();
    virtual bool SetTimeSincePolicyRetrieved();
    // False only when neither the read nor writing the default succeeded (out untouched).
    virtual bool GetFrequency(DWORD& frequency);
    virtual bool SetFrequency(DWORD frequency);
    virtual bool GetRetryDelay(const std::u16string& applicationId, MarlClient client,
                               DWORD& delay);
    virtual bool GetRetries(const std::u16string& applicationId, MarlClient client, DWORD& retries);
    virtual bool GetGlancerFallbackTime(DWORD& fallbackTime);
    virtual bool SetGlancerFallbackTime(DWORD fallbackTime);

    // Reads "policy_general_settings" of a policy document: true when every required member
    // (decimal texts) was read. Text that is not a number, or a number outside 32 bits, gives
    // false. Members read before a failure stay written.
    virtual bool ParsePolicy(const std::u16string& policy, PolicyGeneralSettings& settings);
    virtual bool GetInstallDir(std::u16string& installDir);

    virtual PolicyGeneralSettings GetDefaultPolicySettings();
    virtual DWORD GetDefaultFrequency();
    virtual DWORD GetDefaultRetryDelay();
    virtual DWORD GetDefaultRetries();
    virtual DWORD GetDefaultGlancerFallbackTime();
    virtual bool GetDefaultEnabled();
    virtual std::u16string GetDefaultMessageTrack();
    virtual std::u16string GetDefaultMessagePriority();
    virtual DWORD GetDefaultTtlCallFrequency();
    virtual DWORD GetDefaultRequestTimeout();
    virtual DWORD GetDefaultAMRetries();
    virtual DWORD GetDefaultAMRetryDelay();

    // Whether the category (or the scheduled task) is switched on for the application: only the
    // exact text "1" enables. An empty category, or an id or category holding a dot (which
    // would change the item path), gives {false, 0, 2201} without a call.
    virtual PolicyItemResult CheckCategoryEnabled(const std::u16string& category,
                                                  const std::u16string& applicationId,
                                                  MarlClient client);
    virtual PolicyItemResult CheckCategoryEnabled(const std::u16string& applicationId,
                                                  MarlClient client);
    // What a line about a category these found off names after the system's text, so an
    // operator sees whose request it was: " Category: <c>, application: <a>." (an empty
    // category, the scheduled task: " Application: <a>."), each name cut for a log line.
    static std::u16string DisabledCategoryNames(const std::u16string& category,
                                                const std::u16string& applicationId);
    // 0 with the keys; 87 (empty id or no client), 13 (policy not as expected) or 8219 (no
    // policy, or no keys in it). Entries read before a defect stay in the map.
    virtual DWORD GetCacheIntegrityParamKeys(const std::u16string& applicationId, MarlClient client,
                                             CacheIntegrityKeyMap& keys);
    // The value is written only on success (status 2001).
    virtual PolicyItemResult GetMessageTrack(const std::u16string& applicationId, MarlClient client,
                                             std::u16string& track);
    // The same item, its logs and its result, with the value as stored (not lower-cased): the
    // runner compares the track exactly.
    virtual PolicyItemResult GetMessageTrackAsStored(const std::u16string& applicationId,
                                                     MarlClient client, std::u16string& track);
    virtual PolicyItemResult GetMessagePriority(const std::u16string& applicationId,
                                                MarlClient client, std::u16string& priority);
    virtual PolicyItemResult GetTtlCallFrequency(const std::u16string& applicationId,
                                                 MarlClient client, DWORD& frequency);
    // These answer true: the value or the default.
    virtual bool GetRequestTimeout(MarlClient client, DWORD& timeout);
    virtual bool GetAMRetryDelay(const std::u16string& applicationId, MarlClient client,
                                 DWORD& delay);
    virtual bool GetAMRetries(const std::u16string& applicationId, MarlClient client,
                              DWORD& retries);

private:
    struct IntegerItem;
    struct TextItem;
    // The track item, read lower-cased or as stored.
    static const TextItem kTrackItem;

    LONG ReadSetting(const char16_t* name, DWORD& value);
    LONG WriteSetting(const char16_t* name, DWORD value);
    bool WriteEnabled(DWORD value);
    bool ReadIntegerItem(const IntegerItem& item, const std::u16string& applicationId,
                         const MarlClient& client, DWORD& value);
    PolicyItemResult ReadTextItem(const TextItem& item, const std::u16string& applicationId,
                                  const MarlClient& client, std::u16string& value);
    PolicyItemResult ReadCategoryItem(const std::u16string& path, const char16_t* queryLog,
                                      const char16_t* emptyLog, const MarlClient& client);
    DWORD PopulateCacheIntegrityParamKeys(const std::u16string& policy,
                                          const std::u16string& applicationId,
                                          CacheIntegrityKeyMap& keys);

    std::shared_ptr<Ostrand::QnRegAPI> registry_;
    std::shared_ptr<Ambertide::Clock> clock_;
};

}  // namespace Messaging
