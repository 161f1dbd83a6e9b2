// Collaborators of the policy manager's tests: a clock the test sets, and a service-platform
// client that answers policy items and the policy document from a script.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <oleauto.h>

#include "messaging/marl/MarlClientAPI.h"
#include "messaging/policy/PolicyClock.h"

namespace policytest {

class FakeClock : public Messaging::PolicyClock {
public:
    uint32_t now = 1700000000;
    uint32_t NowSeconds() const override { return now; }
};

// One scripted answer: the HRESULT and the text (null: no text returned).
struct Answer {
    HRESULT result = S_OK;
    const char16_t* text = nullptr;
};

class ScriptedMarl : public Ostrand::MarlClientAPI {
public:
    std::map<std::u16string, Answer> items;  // by path; a path not here answers no text
    Answer policy;
    std::vector<std::u16string> askedPaths;
    std::vector<std::u16string> askedAppIds;

    HRESULT GetPolicyItem(BSTR appId, BSTR path, BSTR* value) override {
        askedAppIds.emplace_back(appId, SysStringLen(appId));
        askedPaths.emplace_back(path, SysStringLen(path));
        const auto found = items.find(askedPaths.back());
        return Give(found == items.end() ? Answer{} : found->second, value);
    }
    HRESULT GetPolicy(BSTR appId, BSTR* value) override {
        askedAppIds.emplace_back(appId, SysStringLen(appId));
        return Give(policy, value);
    }

private:
    static HRESULT Give(const Answer& answer, BSTR* value) {
        *value = answer.text != nullptr ? SysAllocString(answer.text) : nullptr;
        return answer.result;
    }
};

}  // namespace policytest
