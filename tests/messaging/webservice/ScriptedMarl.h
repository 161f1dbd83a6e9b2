// Test doubles of the request handler's collaborators: a platform client answering from a
// script (no COM), an analytics wrapper that records its events, and a machine root holding the
// messaging application's service keys.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/analytics/AnalyticsWrapper.h"
#include "messaging/marl/MarlClientAPI.h"
#include "support/MachineRootFixture.h"

namespace webservicetest {

inline constexpr char kAppKey[] = "0123456789ABCDEF0123456789ABCDEFXYZ";
inline constexpr char kSharedKey[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+/=";

// Writes the service keys of a machine root the way its set-up does (mode 0600).
inline void WriteServiceKeys(const std::string& root) {
    std::filesystem::create_directories(root + "/settings");
    const std::string path = root + "/settings/service.keys";
    std::ofstream(path, std::ios::trunc)
        << "ServiceAppKey=" << kAppKey << "\nServiceSharedKey=" << kSharedKey << "\n";
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

class ScriptedMarlClient : public Ostrand::MarlClientAPI {
public:
    struct Answer {
        HRESULT hr = S_OK;
        std::u16string text;
        bool noText = false;  // no string comes back
    };

    bool initialized = true;
    HRESULT initializeResult = S_OK;
    std::u16string lastError = u"scripted error";
    Answer appInfo{S_OK,
                   u"[{\"deviceid\":\"dev-1\",\"urls\":[{\"service_name\":"
                   u"\"Marl_Farrow_Messaging_V3\",\"primary_url\":"
                   u"\"https://messages.zel.test/zel/v3/\"}]}]"};
    Answer appContext{S_OK, u"{}"};
    // Token rows; tokenArray replaces them when set (ownership passes to the caller).
    HRESULT tokensResult = S_OK;
    std::vector<std::pair<std::u16string, std::u16string>> tokens = {{u"X-Token", u"t1"}};
    SAFEARRAY* (*tokenArray)() = nullptr;
    bool noTokenArray = false;
    // Policy items by name; a missing name gives a failed call.
    std::map<std::u16string, Answer> policy;

    // Records.
    std::vector<std::u16string> policyReads;
    std::vector<std::u16string> policyApps;
    std::u16string tokenRequest;
    std::u16string appInfoRequest;
    int appContextCalls = 0;

    HRESULT Initialize() override { return initializeResult; }
    bool IsInitialized() const override { return initialized; }
    std::u16string GetLastErrorText() const override { return lastError; }

    std::vector<std::u16string> reportedEvents;
    HRESULT ReportEvent(BSTR event) override {
        reportedEvents.emplace_back(event != nullptr ? event : u"");
        return S_OK;
    }
    HRESULT GetAppInfo(BSTR request, BSTR* reply) override {
        appInfoRequest = request;
        return Give(appInfo, reply);
    }
    HRESULT GetAppContext(BSTR, BSTR* context) override {
        ++appContextCalls;
        return Give(appContext, context);
    }
    HRESULT GetPolicyItem(BSTR appId, BSTR path, BSTR* value) override {
        policyApps.emplace_back(appId);
        policyReads.emplace_back(path);
        const auto found = policy.find(path);
        if (found == policy.end()) {
            *value = nullptr;
            return E_FAIL;
        }
        return Give(found->second, value);
    }
    HRESULT GetTokens(BSTR request, SAFEARRAY** out) override {
        tokenRequest = request;
        *out = nullptr;
        if (FAILED(tokensResult) || noTokenArray) {
            return tokensResult;
        }
        if (tokenArray != nullptr) {
            *out = tokenArray();
            return S_OK;
        }
        *out = MakeTokenArray(tokens, 0);
        return S_OK;
    }

    // A column-by-row array of BSTRs whose rows start at firstRow.
    static SAFEARRAY* MakeTokenArray(
        const std::vector<std::pair<std::u16string, std::u16string>>& rows, LONG firstRow) {
        SAFEARRAYBOUND bounds[2] = {{2, 0}, {static_cast<ULONG>(rows.size()), firstRow}};
        SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 2, bounds);
        for (size_t i = 0; i < rows.size(); ++i) {
            for (LONG column = 0; column < 2; ++column) {
                LONG index[2] = {column, firstRow + static_cast<LONG>(i)};
                BSTR text =
                    SysAllocString(column == 0 ? rows[i].first.c_str() : rows[i].second.c_str());
                SafeArrayPutElement(array, index, text);
                SysFreeString(text);
            }
        }
        return array;
    }

private:
    static HRESULT Give(const Answer& answer, BSTR* out) {
        *out =
            !answer.noText && SUCCEEDED(answer.hr) ? SysAllocString(answer.text.c_str()) : nullptr;
        return answer.hr;
    }
};

class RecordingAnalytics : public AnalyticsWrapper {
public:
    struct Event {
        std::string name;
        std::vector<std::u16string> values;
    };
    std::vector<Event> events;

    void LogMarlFailed(const Text& label, const Text& label1, const Text& result) override {
        events.push_back({"MarlFailed", {label, label1, result}});
    }
    void LogMessageContentEmpty(const Text& label) override {
        events.push_back({"MessageContentEmpty", {label}});
    }
    void LogGetAttributeFromPolicyFailed(const Text& label, const Text& label1,
                                         const Text& result) override {
        events.push_back({"GetAttributeFromPolicyFailed", {label, label1, result}});
    }
    void LogMessageRetrieved(const Text& guid, const Text& sessionId, const Text& label1,
                             const Text& label2, const Text& label3, const Text& label4,
                             const Text& label5) override {
        events.push_back(
            {"MessageRetrieved", {guid, sessionId, label1, label2, label3, label4, label5}});
    }
};

}  // namespace webservicetest
