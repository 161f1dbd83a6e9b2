// The message track of an application: which of the runner's two tracks serves its requests.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <windows.h>

#include "platformclient/MarlClientAPI.h"
#include "messaging/policy/PolicyManager.h"

namespace Quillon::ZEL {

class CGetMessageTrack {
public:
    static constexpr DWORD kLegacyTrack = 0;
    static constexpr DWORD kAlertManagerTrack = 1;

    // An empty policy manager is replaced by a new one for each read.
    explicit CGetMessageTrack(std::shared_ptr<Messaging::PolicyManager> policy = nullptr);
    virtual ~CGetMessageTrack() = default;

    // 1 when the policy's track is exactly "alertmanager"; 0 for "legacy", any other name, a
    // client that cannot be initialised and any failed policy read.
    virtual DWORD RetrieveMsgTrackFromPolicy(const std::u16string& applicationId,
                                             std::shared_ptr<Ostrand::MarlClientAPI> client);

private:
    std::map<std::u16string, DWORD> tracks_;
    std::shared_ptr<Messaging::PolicyManager> policy_;
};

}  // namespace Quillon::ZEL
