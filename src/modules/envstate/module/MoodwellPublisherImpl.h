// The state publisher module: when started it runs one detection pass, publishes the result as
// "LoggedInUserEnvironmentCheck.Done" under the module's own name and asks to be unloaded. It has
// no timer, no thread and no subscription; everything runs on the thread that calls start.
#pragma once

#include "framework/module/BaseModule.h"
#include "modules/envstate/publisher/UserEnvironmentState.h"
#include "messaging/json/MessageNames.h"

namespace Messaging {

class CMoodwellPublisherImpl : public Ostrand::BaseModule {
public:
    static constexpr const char16_t* kMessageName =
        Messaging::MessageName::kUserEnvironmentCheckDone;

    // The detection the module uses: the library's own by default.
    explicit CMoodwellPublisherImpl(CUserEnvironmentState* state = nullptr);
    ~CMoodwellPublisherImpl() override;

    Ostrand::ModuleStatus initialize() override;
    // Detects, publishes and asks to be unloaded; 0 in every case.
    Ostrand::ModuleStatus start() override;

    void _PublishEvent();

private:
    CUserEnvironmentState& state_;
};

// The library's detection object, used by every publication.
CUserEnvironmentState& LibraryEnvironmentState();

}  // namespace Messaging
