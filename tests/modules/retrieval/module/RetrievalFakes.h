// Stand-ins for the retrieval module's tests: a bus that answers each request name from a
// script, a policy and a web service that answer from fields, an analytics recorder, and a
// fixture that builds a getter's parts over all of them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/analytics/testing/RecordingAnalytics.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "framework/ModuleStatus.h"
#include "foundation/HelperFunctions.h"
#include "platformclient/testing/FakeMarlClient.h"
#include "modules/retrieval/getters/GetterParts.h"
#include "modules/retrieval/getters/testing/FakeRetryWaiter.h"
#include "programs/runner/testing/RunnerFakes.h"

namespace retrievaltest {

using runnertest::BusRecord;
using runnertest::ScriptedReply;

// Replies by request name: a reply status (with a reply message named "<name>.done" when
// received) or a refused request.
class RoutingBus : public runnertest::ScriptedBus {
public:
    // By default the request is accepted (status 0) and answered with a received reply.
    struct Script {
        DWORD replyStatus = Ostrand::REPLY_STATUS_RECEIVED;
        Ostrand::ModuleStatus requestStatus = 0;
    };
    RoutingBus(std::shared_ptr<BusRecord> record, std::map<std::u16string, Script> script)
        : ScriptedBus(record), record_(std::move(record)), script_(std::move(script)) {}

    // Every request and its timeout are recorded before the script is read, so refused requests
    // also show up in the record.
    Ostrand::ModuleStatus request(const std::shared_ptr<Ostrand::Message>& message,
                                  std::shared_ptr<Ostrand::Reply>& out,
                                  ULONGLONG timeoutMs) override {
        record_->requests.push_back(message);
        record_->timeouts.push_back(timeoutMs);
        // operator[] inserts a default Script for a name that is not scripted, so unscripted names
        // get a received reply; the Script is copied out.
        const Script script = script_[message->getName()];
        if (script.requestStatus != 0) {
            // A refused request returns its status and leaves out untouched.
            return script.requestStatus;
        }
        // Only a received reply carries a message: it is named after the request with ".done"
        // added, comes from "router" and has the body {"error":1}. Any other reply status gets a
        // null message.
        auto answer = script.replyStatus == Ostrand::REPLY_STATUS_RECEIVED
                          ? Ostrand::Message::create(message->getName() + u".done", u"router",
                                                     u"{\"error\":1}")
                          : nullptr;
        out = std::make_shared<ScriptedReply>(script.replyStatus, answer);
        return 0;
    }
    // Names and handlers are kept in matching order, so handlers[i] belongs to subscribed[i]. The
    // result is whatever subscribeStatus holds, which is zero unless a test sets it.
    Ostrand::ModuleStatus subscribe(const std::u16string& name, const std::u16string&,
                                    const Ostrand::MessageHandler& handler) override {
        subscribed.push_back(name);
        handlers.push_back(handler);
        return subscribeStatus;
    }

    // Unsubscribing always succeeds and only records the alias.
    Ostrand::ModuleStatus unsubscribe(const std::u16string& alias) override {
        unsubscribed.push_back(alias);
        return 0;
    }

    std::vector<std::u16string> subscribed;
    std::vector<std::u16string> unsubscribed;
    std::vector<Ostrand::MessageHandler> handlers;
    Ostrand::ModuleStatus subscribeStatus = 0;

private:
    // This is the same record the base class got, kept so this override can append to it.
    std::shared_ptr<BusRecord> record_;
    std::map<std::u16string, Script> script_;
};

using analyticstest::RecordingAnalytics;

// Answers every policy question from its public fields.
class ScriptedPolicy : public Messaging::PolicyManager {
public:
    Messaging::PolicyItemResult category{true, S_OK, Messaging::kStatusSuccess};
    std::vector<std::u16string> categoryAsks;  // the category, "" for the scheduled task
    DWORD requestTimeout = 30;
    DWORD retries = 0;
    DWORD retryDelay = 0;

    // Both overloads return the same category result; this one records the category name and the
    // other records "".
    Messaging::PolicyItemResult CheckCategoryEnabled(const std::u16string& name,
                                                     const std::u16string&, MarlClient) override {
        categoryAsks.push_back(name);
        return category;
    }
    Messaging::PolicyItemResult CheckCategoryEnabled(const std::u16string&, MarlClient) override {
        categoryAsks.push_back(u"");
        return category;
    }
    // Each getter writes its field and returns true, so policy reads never fail here.
    bool GetRequestTimeout(MarlClient, DWORD& timeout) override {
        timeout = requestTimeout;
        return true;
    }
    bool GetRetries(const std::u16string&, MarlClient, DWORD& value) override {
        value = retries;
        return true;
    }
    bool GetRetryDelay(const std::u16string&, MarlClient, DWORD& value) override {
        value = retryDelay;
        return true;
    }
};

// Answers every web request alike and records what it was asked.
class ScriptedWebService : public Messaging::ZelWebService {
public:
    // The base is built from three nulls, and GetZelMessage answers from the fields below.
    ScriptedWebService() : ZelWebService(nullptr, nullptr, nullptr) {}
    // A nonzero result is returned before any output is written, but the call is still recorded.
    uint32_t result = 0;
    uint16_t status = 204;
    std::vector<std::string> messages;
    std::u16string digest;
    std::u16string response = u"body";
    struct Call {
        int32_t retryCount;
        std::u16string envState;
    };
    std::vector<Call> calls;

    // retryCount is dereferenced, so callers must pass a non-null pointer; outStatus too when
    // result is zero.
    uint32_t GetZelMessage(const Messaging::MessagingParams&, int32_t* retryCount,
                           const std::u16string& environmentState, const std::u16string&,
                           const Messaging::Context&, std::vector<std::string>& out,
                           std::u16string& content, std::u16string& outDigest,
                           uint16_t* outStatus) override {
        calls.push_back({*retryCount, environmentState});
        if (result != 0) {
            return result;
        }
        // Messages are appended to out; they do not replace what it already held.
        out.insert(out.end(), messages.begin(), messages.end());
        content = response;
        outDigest = digest;
        *outStatus = status;
        return 0;
    }
};

// The parts of a getter over the stand-ins above; the environment check passes with `state`.
class GetterFixture : public ::testing::Test {
protected:
    // Each hook captures this and reads the fixture's fields when it is called, so a test may
    // change them after SetUp and between calls.
    void SetUp() override {
        parts.waiter = waiter;
        // On a failed read, the caller's status is left as it was and only the result is returned.
        parts.readCadenceStatus = [this](const std::u16string&, bool& status) {
            if (cadenceReadResult == 0) {
                status = cadence;
            }
            return cadenceReadResult;
        };
        // The write is recorded and stored even when cadenceWriteResult reports a failure.
        parts.writeCadenceStatus = [this](const std::u16string&, bool status) {
            cadenceWrites.push_back(status);
            cadence = status;
            return cadenceWriteResult;
        };
        // Each call makes a new bus over the shared busRecord. The script map is copied in at that
        // moment, so later edits to busScript do not reach a bus already made.
        parts.createBus = [this]() -> std::unique_ptr<Ostrand::MessageBus> {
            if (noBus) {
                return nullptr;
            }
            return std::make_unique<RoutingBus>(busRecord, busScript);
        };
        // The policy, service and analytics handed out are the fixture's own objects, the same
        // ones createWebRequest returns, so a test sees every call made through them.
        parts.createPolicy = [this] { return policy; };
        parts.createAnalytics = [this] { return analytics; };
        parts.createWebRequest = [this](const std::shared_ptr<Ostrand::MarlClientAPI>&) {
            return Quillon::ZEL::WebRequestObjects{policy, service, analytics};
        };
        // Counts its calls and reports gatherResult with a fixed JSON body; buildUserEnvEvent
        // below only prefixes "event:".
        parts.gatherUserEnv = [this](const std::shared_ptr<Ostrand::MarlClientAPI>&,
                                     const std::u16string&) {
            ++gathered;
            return Quillon::ZEL::UserEnvReport{gatherResult, 0, u"{\"r\":1}"};
        };
        parts.buildUserEnvEvent = [](const std::u16string& json) { return u"event:" + json; };
        auto& environment = parts.environment;
        // Each check is counted, moves nextState into state and hands back checkError. It then
        // returns whatever the getter's own succeeded callback says.
        environment.canRun = [this](std::u16string& errorText,
                                    const std::function<BOOL()>& succeeded) {
            ++checks;
            state = nextState;
            errorText = checkError;
            return succeeded();
        };
        environment.getState = [this] { return state; };
        environment.setState = [this](INT32 code) { state = code; };
        // The text is "state " followed by the decimal code, such as "state 4".
        environment.stateText = [](INT32 code) {
            return u"state " + helper::ToWString(std::to_string(code));
        };
        // Only counted, so a test can check how often the check event was closed.
        environment.closeCheckEvent = [this] { ++checkEventsClosed; };
    }

    Quillon::ZEL::GetterParts parts;
    std::shared_ptr<Quillon::ZEL::testing::FakeRetryWaiter> waiter =
        std::make_shared<Quillon::ZEL::testing::FakeRetryWaiter>();
    // Starts true, which makes environment getters refuse to run until a test sets it to false.
    bool cadence = true;
    DWORD cadenceReadResult = 0;
    DWORD cadenceWriteResult = 0;
    std::vector<bool> cadenceWrites;
    bool noBus = false;
    std::shared_ptr<BusRecord> busRecord = std::make_shared<BusRecord>();
    std::map<std::u16string, RoutingBus::Script> busScript;
    std::shared_ptr<ScriptedPolicy> policy = std::make_shared<ScriptedPolicy>();
    std::shared_ptr<ScriptedWebService> service = std::make_shared<ScriptedWebService>();
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    DWORD gatherResult = 0;
    int gathered = 0;
    // state changes only through canRun and setState; nextState is what the next check will set.
    INT32 state = 0;
    INT32 nextState = 0;
    std::u16string checkError;
    int checks = 0;
    int checkEventsClosed = 0;
    std::shared_ptr<Ostrand::testing::FakeMarlClient> marl =
        std::make_shared<Ostrand::testing::FakeMarlClient>();
    // Both captures live as long as the fixture, so they hold everything from the whole test.
    ExceptionReporting::testing::ExceptionCapture exceptions;
    ETWLogging::testing::LogCapture logs;

    // Exception reports ("Exception" events) whose text holds `part`.
    size_t Reports(const std::u16string& part) const {
        // Each event counts once, however often part appears in it.
        size_t count = 0;
        for (const auto& event : exceptions.client->events) {
            count += event.find(part) != std::u16string::npos ? 1 : 0;
        }
        return count;
    }
};

}  // namespace retrievaltest
