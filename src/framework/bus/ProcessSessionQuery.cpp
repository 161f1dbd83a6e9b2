/*
 * Adapts the framework's process seam to the two-call session query the bus client uses; each call
 * is forwarded unchanged to the shared ProcessAPI.
 */
#include "framework/bus/ProcessSessionQuery.h"

#include "framework/ProcessAPI.h"

namespace Ostrand {
namespace {

// The two queries answered by the framework's process seam.
class ProcessApiSessionQuery final : public ProcessSessionQuery {
public:
    explicit ProcessApiSessionQuery(std::shared_ptr<ProcessAPI> api) : api_(std::move(api)) {}
    DWORD getCurrentProcessId() override { return api_->getCurrentProcessId(); }
    BOOL processIdToSessionId(DWORD processId, DWORD* sessionId) override {
        return api_->processIdToSessionId(processId, sessionId);
    }

private:
    std::shared_ptr<ProcessAPI> api_;
};

}  // namespace

std::shared_ptr<ProcessSessionQuery> makeProcessSessionQuery(std::shared_ptr<ProcessAPI> api) {
    // An empty seam is replaced by a fresh default ProcessAPI, so the adapter always holds one to
    // forward to.
    return std::make_shared<ProcessApiSessionQuery>(api ? std::move(api)
                                                        : std::make_shared<ProcessAPI>());
}

std::shared_ptr<ProcessSessionQuery> makeDefaultProcessSessionQuery() {
    // Passing null takes that default path.
    return makeProcessSessionQuery(nullptr);
}

}  // namespace Ostrand
