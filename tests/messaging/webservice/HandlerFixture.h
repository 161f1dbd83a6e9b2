// A request handler over a scripted platform client and the fake WinHTTP layer, in a machine
// root that holds the service keys; exception reports go to a scripted client as well.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "diagnostics/exception/ExceptionReporter.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "messaging/http/testing/FakeWinHTTPSystemAPI.h"
#include "messaging/webservice/RequestHandler.h"
#include "messaging/webservice/ScriptedMarl.h"
#include "support/MachineRootFixture.h"

namespace webservicetest {

// The app the handler is initialised with; the policy item names below embed the same id.
inline constexpr char16_t kApp[] = u"app-1";
inline constexpr char16_t kEnabledItem[] =
    u"policy_general_settings.app-1.message_categories.offers.enabled";
inline constexpr char16_t kFilterItem[] = u"policy_general_settings.app-1.context_query_keys";

class HandlerTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        // The service keys go into the machine root before the handler is initialised.
        WriteServiceKeys(root());
        // SetReportFactories returns the factories it replaces; they are kept so TearDown can
        // restore them. Reports go to reporter_, and the second factory gives an empty QnRegAPI
        // pointer.
        previousFactories_ = ExceptionReporting::SetReportFactories(
            {[this] { return reporter_; }, [] { return std::shared_ptr<Ostrand::QnRegAPI>(); }});
        ASSERT_TRUE(handler_->Initialize(kApp));
    }
    void TearDown() override { ExceptionReporting::SetReportFactories(previousFactories_); }

    // Sets what the fake service answers.
    void Answer(DWORD status, const std::u16string& headers = u"", const std::string& body = "") {
        http_->status = status;
        // The status line always reads 000 because the status itself comes from http_->status. The
        // headers are followed by the blank line that ends them.
        http_->rawHeaders = u"HTTP/1.1 " + std::u16string(u"000") + u" X\r\n" + headers + u"\r\n";
        http_->chunks.clear();
        // An empty body means no chunks at all rather than one empty chunk.
        if (!body.empty()) {
            http_->chunks.push_back(body);
        }
    }

    uint32_t Retrieve(const Messaging::Context& context = {},
                      const Messaging::EventCodes& events = {},
                      const std::u16string& category = u"", int32_t retry = 0) {
        // The retry count is passed by pointer to this call's local copy, and the results land in
        // the fixture members below.
        return handler_->RetrieveMessage(context, events, category, u"", &retry, u"", content_,
                                         digest_, errorInfo_, &status_);
    }

    ETWLogging::testing::LogCapture log_;
    std::shared_ptr<FakeMarlClient> marl_ = std::make_shared<FakeMarlClient>();
    std::shared_ptr<FakeMarlClient> reporter_ = std::make_shared<FakeMarlClient>();
    std::shared_ptr<RecordingAnalytics> analytics_ = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<Ostrand::testing::FakeWinHTTPSystemAPI> http_ =
        std::make_shared<Ostrand::testing::FakeWinHTTPSystemAPI>();
    // Members are built in declaration order, so http_ exists before connection_ wraps it, and
    // connection_ exists before handler_ takes it.
    std::shared_ptr<Messaging::HTTPConnection> connection_ =
        std::make_shared<Messaging::HTTPConnection>(http_);
    std::shared_ptr<Messaging::RequestHandler> handler_ =
        std::make_shared<Messaging::RequestHandler>(marl_, connection_, analytics_);

    // Non-default starting values show whether a call wrote each output.
    std::u16string content_ = u"untouched";
    std::u16string digest_ = u"untouched";
    Messaging::ErrorInfo errorInfo_;
    uint16_t status_ = 7;

private:
    ExceptionReporting::ReportFactories previousFactories_;
};

}  // namespace webservicetest
