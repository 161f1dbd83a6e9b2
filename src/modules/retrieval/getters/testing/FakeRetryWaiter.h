// A wait between rounds for tests: records every wait and sleep, answers waits from a script
// (WAIT_TIMEOUT when the script is used up) and can refuse the abort event.
#pragma once

#include <deque>
#include <vector>

#include "modules/retrieval/getters/GetterParts.h"

namespace Quillon::ZEL::testing {

class FakeRetryWaiter : public IRetryWaiter {
public:
    DWORD openResult = 0;
    std::deque<DWORD> waitResults;
    std::vector<DWORD> waits;
    std::vector<DWORD> sleeps;
    int opened = 0;
    int closed = 0;

    DWORD OpenAbortEvent(HANDLE& event) override {
        if (openResult != 0) {
            event = nullptr;
            return openResult;
        }
        ++opened;
        event = reinterpret_cast<HANDLE>(this);
        return 0;
    }
    DWORD Wait(HANDLE, DWORD milliseconds) override {
        waits.push_back(milliseconds);
        if (waitResults.empty()) {
            return WAIT_TIMEOUT;
        }
        const DWORD result = waitResults.front();
        waitResults.pop_front();
        return result;
    }
    void Close(HANDLE) override { ++closed; }
    void Sleep(DWORD milliseconds) override { sleeps.push_back(milliseconds); }
};

}  // namespace Quillon::ZEL::testing
