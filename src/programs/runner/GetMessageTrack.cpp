/*
 * Maps the message track name stored in policy for an app onto kLegacyTrack or kAlertManagerTrack
 * through tracks_. Any path that yields no known name ends on the legacy track, and the chosen
 * name is logged.
 */
#include "programs/runner/GetMessageTrack.h"

#include "diagnostics/ETWLogging.h"
#include "messaging/policy/PolicySettingsKeys.h"

namespace Quillon::ZEL {

CGetMessageTrack::CGetMessageTrack(std::shared_ptr<Messaging::PolicyManager> policy)
    : tracks_{{u"legacy", kLegacyTrack}, {u"alertmanager", kAlertManagerTrack}},
      policy_(std::move(policy)) {}

DWORD CGetMessageTrack::RetrieveMsgTrackFromPolicy(const std::u16string& applicationId,
                                                   std::shared_ptr<Ostrand::MarlClientAPI> client) {
    constexpr const char16_t* kFunction =
        u"Quillon::ZEL::CGetMessageTrack::RetrieveMsgTrackFromPolicy";
    std::u16string name;
    // Without a usable client the name stays empty, which matches no entry in tracks_ and so gives
    // the legacy track.
    if (client && (client->IsInitialized() || SUCCEEDED(client->Initialize()))) {
        // A manager made for this call stands in when none was injected.
        const std::shared_ptr<Messaging::PolicyManager> policy =
            policy_ ? policy_ : Messaging::PolicyManager::Create();
        const Messaging::PolicyItemResult read =
            policy->GetMessageTrackAsStored(applicationId, client, name);
        if (read.status != Messaging::kStatusSuccess || read.result != S_OK || !read.value) {
            ZEL_LOG(ETWLogging::LevelNormal, kFunction,
                    u"GetMessageTrack returned error. Defaulting to legacy.");
            // Even this default goes through the lookup below, so a default name missing from
            // tracks_ still ends as legacy.
            name = policy->GetDefaultMessageTrack();
        }
    }
    const auto found = tracks_.find(name);
    const DWORD track = found != tracks_.end() ? found->second : kLegacyTrack;
    ZEL_LOG(ETWLogging::LevelNormal, kFunction, u"The returned track is %s", name);
    return track;
}

}  // namespace Quillon::ZEL
