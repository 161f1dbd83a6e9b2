/*
 * Builds the module's real parts: the real getter parts, with the environment hooks, the
 * check-message handler and the listener setter each forwarding to the process's one
 * user-environment check. So the getter, the bus handler and the subscription share one state code
 * and one check event.
 */
#include "modules/retrieval/module/GathwickImpl.h"
#include "modules/retrieval/userenvcheck/CUserEnvCheck.h"

namespace Quillon::ZEL {

GathwickParts MakeGathwickParts() {
    GathwickParts parts;
    parts.getterParts = GetterParts::Real();
    EnvironmentCheck& environment = parts.getterParts.environment;
    environment.canRun = [](std::u16string& errorText, const std::function<BOOL()>& succeeded) {
        return ProcessUserEnvCheck().CanRun(errorText, succeeded);
    };
    environment.getState = [] { return ProcessUserEnvCheck().GetStateCode(); };
    environment.setState = [](INT32 code) { ProcessUserEnvCheck().SetStateCode(code); };
    environment.stateText = [](INT32 code) { return UserEnvStateText(code); };
    environment.closeCheckEvent = [] { ProcessUserEnvCheck().CloseCheckEvent(); };
    parts.onUserEnvCheckMsg = [](const Ostrand::Message& message) {
        return ProcessUserEnvCheck().OnUserEnvCheckMsg(message);
    };
    // The listener is moved into the shared check and is used from its next CanRun on.
    parts.setStateListener = [](UserEnvStateListener listener) {
        ProcessUserEnvCheck().SetListener(std::move(listener));
    };
    return parts;
}

}  // namespace Quillon::ZEL
