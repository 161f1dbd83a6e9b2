#include "framework/bus/ProcessSessionQuery.h"

namespace Ostrand {
namespace {

// The Windows layer offers no process functions to this library yet: the query fails, so the
// client logs that it does not know its session and its session subscriptions do not filter.
class UnavailableProcessSessionQuery final : public ProcessSessionQuery {
public:
    DWORD getCurrentProcessId() override { return 0; }
    BOOL processIdToSessionId(DWORD, DWORD*) override {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
};

}  // namespace

std::shared_ptr<ProcessSessionQuery> makeDefaultProcessSessionQuery() {
    return std::make_shared<UnavailableProcessSessionQuery>();
}

}  // namespace Ostrand
