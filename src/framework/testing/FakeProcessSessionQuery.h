// Test process seam: a fixed process id and session, or a failing session lookup.
#pragma once

#include "framework/bus/ProcessSessionQuery.h"

namespace Ostrand::testing {

class FakeProcessSessionQuery : public ProcessSessionQuery {
public:
    FakeProcessSessionQuery(DWORD processId, DWORD sessionId, bool succeeds = true)
        : processId_(processId), sessionId_(sessionId), succeeds_(succeeds) {}

    DWORD getCurrentProcessId() override { return processId_; }
    BOOL processIdToSessionId(DWORD processId, DWORD* sessionId) override {
        if (!succeeds_ || processId != processId_ || sessionId == nullptr) {
            return FALSE;
        }
        *sessionId = sessionId_;
        return TRUE;
    }

private:
    DWORD processId_;
    DWORD sessionId_;
    bool succeeds_;
};

}  // namespace Ostrand::testing
