// A service-platform client for tests: answers from a script instead of creating the COM object,
// and records what it was asked and the events it was given.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <oleauto.h>

#include "platformclient/MarlClientAPI.h"

namespace Ostrand::testing {

// One scripted answer: the HRESULT and the text that comes back. A text comes back whenever the
// answer has one, whatever the HRESULT, so a test can show that a failed call's text is ignored.
struct MarlAnswer {
    HRESULT hr = S_OK;
    std::u16string text;
    bool noText = false;  // no string comes back

    MarlAnswer() = default;
    MarlAnswer(HRESULT result, std::u16string value, bool none = false)
        : hr(result), text(std::move(value)), noText(none) {}
    // A null text: no string comes back.
    MarlAnswer(HRESULT result, const char16_t* value)
        : hr(result), text(value != nullptr ? value : u""), noText(value == nullptr) {}
};

class FakeMarlClient : public MarlClientAPI {
public:
    using Answer = MarlAnswer;
    using Row = std::pair<std::u16string, std::u16string>;

    // Scripted state.
    bool initialized = true;
    HRESULT initializeResult = S_OK;
    std::u16string lastError = u"scripted error";
    Answer appInfo{S_OK,
                   u"[{\"deviceid\":\"dev-1\",\"urls\":[{\"service_name\":"
                   u"\"Marl_Farrow_Messaging_V3\",\"primary_url\":"
                   u"\"https://messages.zel.test/zel/v3/\"}]}]"};
    Answer appContext{S_OK, u"{}"};
    Answer policyDocument{S_OK, nullptr};
    // Policy items by path; a path not here gets missingItem.
    std::map<std::u16string, Answer> policy;
    Answer missingItem{E_FAIL, nullptr};
    HRESULT reportResult = S_OK;
    // Token rows; tokenArray replaces them when set (ownership passes to the caller).
    HRESULT tokensResult = S_OK;
    std::vector<Row> tokens = {{u"X-Token", u"t1"}};
    SAFEARRAY* (*tokenArray)() = nullptr;
    bool noTokenArray = false;

    // Records.
    std::vector<std::u16string> events;
    std::vector<std::u16string> policyReads;
    std::vector<std::u16string> policyApps;  // the application of every policy read
    std::u16string tokenRequest;
    std::u16string appInfoRequest;
    int appContextCalls = 0;

    HRESULT Initialize() override { return initializeResult; }
    bool IsInitialized() const override { return initialized; }
    std::u16string GetLastErrorText() const override { return lastError; }

    HRESULT ReportEvent(BSTR event) override {
        events.push_back(Text(event));
        return reportResult;
    }
    HRESULT GetAppInfo(BSTR request, BSTR* reply) override {
        appInfoRequest = Text(request);
        return Give(appInfo, reply);
    }
    HRESULT GetAppContext(BSTR, BSTR* context) override {
        ++appContextCalls;
        return Give(appContext, context);
    }
    HRESULT GetPolicy(BSTR appId, BSTR* value) override {
        policyApps.push_back(Text(appId));
        return Give(policyDocument, value);
    }
    HRESULT GetPolicyItem(BSTR appId, BSTR path, BSTR* value) override {
        policyApps.push_back(Text(appId));
        policyReads.push_back(Text(path));
        const auto found = policy.find(policyReads.back());
        return Give(found == policy.end() ? missingItem : found->second, value);
    }
    HRESULT GetTokens(BSTR request, SAFEARRAY** out) override {
        tokenRequest = Text(request);
        *out = nullptr;
        if (FAILED(tokensResult) || noTokenArray) {
            return tokensResult;
        }
        *out = tokenArray != nullptr ? tokenArray() : MakeTokenArray(tokens, 0);
        return S_OK;
    }

    // A column-by-row array of BSTRs whose rows start at firstRow.
    static SAFEARRAY* MakeTokenArray(const std::vector<Row>& rows, LONG firstRow) {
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
    static std::u16string Text(BSTR text) { return std::u16string(text, SysStringLen(text)); }
    static HRESULT Give(const Answer& answer, BSTR* out) {
        *out = answer.noText ? nullptr : SysAllocString(answer.text.c_str());
        return answer.hr;
    }
};

}  // namespace Ostrand::testing
