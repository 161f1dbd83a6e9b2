// Doubles of the web request's tests: a web service that answers from settable values and
// records what it was asked, analytics that record publish failures, and web requests whose
// bus clients, web service, detector and analytics are the test's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "diagnostics/analytics/testing/RecordingAnalytics.h"
#include "modules/sequencer/testing/SequencerFakes.h"
#include "modules/sequencer/web/CZelWebRequest.h"

namespace sequencertest {

class FakeWebService : public Messaging::ZelWebService {
public:
    FakeWebService() : ZelWebService(nullptr, nullptr, nullptr) {}

    struct Asked {
        std::u16string commandLine;
        int32_t retryCount = 0;
        std::u16string environmentState;
        std::u16string event;
    };
    uint32_t result = 0;
    std::u16string content;
    std::u16string digest;
    uint16_t status = 200;
    DWORD transportError = 0;
    std::vector<Asked> asked;

    DWORD LastTransportError() const override { return result != 0 ? transportError : 0; }

    uint32_t GetZelMessage(const Messaging::MessagingParams& params, int32_t* retryCount,
                           const std::u16string& environmentState,
                           const std::u16string& extraEnvironmentEvent, const Messaging::Context&,
                           std::vector<std::string>&, std::u16string& contentOut,
                           std::u16string& digestOut, uint16_t* statusOut) override {
        asked.push_back(
            {params.GetCmdLine(), *retryCount, environmentState, extraEnvironmentEvent});
        if (result == 0) {
            contentOut = content;
            digestOut = digest;
            *statusOut = status;
        }
        return result;
    }
};

using analyticstest::RecordingAnalytics;

// What the test web requests are made over.
struct WebFakes {
    ScriptedBuses buses;
    std::shared_ptr<FakeWebService> service = std::make_shared<FakeWebService>();
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    bool alertManagerIdle = true;
    // Set: PublishMessage answers this at once and counts the call.
    std::optional<uint32_t> publishMessageResult;
    int publishMessageCalls = 0;
};

template <typename Base>
class TestWebRequest : public Base {
public:
    TestWebRequest(IMsgRequest& request, WebFakes& fakes)
        : Base(request, fakes.buses.MakeClient()), fakes_(fakes) {}

    std::shared_ptr<Messaging::ZelWebService> getWebService() override { return fakes_.service; }
    uint32_t PublishMessage() override {
        if (fakes_.publishMessageResult) {
            ++fakes_.publishMessageCalls;
            return *fakes_.publishMessageResult;
        }
        return Base::PublishMessage();
    }

protected:
    std::unique_ptr<IUserEnvironmentDetector> makeDetector() override {
        auto detector = std::make_unique<FakeDetector>();
        detector->amIdle = fakes_.alertManagerIdle;
        return detector;
    }
    std::shared_ptr<AnalyticsWrapper> getAnalytics() override { return fakes_.analytics; }

private:
    WebFakes& fakes_;
};

}  // namespace sequencertest
