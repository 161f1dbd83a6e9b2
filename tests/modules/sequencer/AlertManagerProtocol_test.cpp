// The web request's conversation with the alert manager and the settings manager over a fake
// bus whose requests the test answers.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "diagnostics/names/ZelConstants.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "messaging/json/JsonText.h"
#include "modules/sequencer/WebRequestFakes.h"

namespace {

using Messaging::CZelWebRequest;
using sequencertest::BusAnswer;
using sequencertest::MakeRequest;
using sequencertest::TestWebRequest;
namespace json = Quillon::json;

// The session_id "S1" and the id are what failure reports carry. The default viewer list holds one
// zelviewer whose content timeout, 30, becomes the show payload's timeout.
std::u16string Message(const std::u16string& viewers =
                           u"[{\"type\":\"message-container-zelviewer\","
                           u"\"content\":{\"timeout\":30,\"t\":\"x\"}}]",
                       const std::u16string& id = u"msg-1") {
    return u"{\"id\":\"" + id +
           u"\",\"name\":\"Tip\",\"priority\":\"P2\",\"is_active\":true,"
           u"\"metadata\":{\"cohort\":{\"id\":3,\"name\":\"C\"},\"experiment\":{\"id\":4,\"name\":"
           u"\"E\"},\"target_segment\":{\"id\":5,\"name\":\"T\"},\"session_id\":\"S1\"},"
           u"\"viewers\":" +
           viewers + u"}";
}

// The same, as the request keeps it (UTF-8).
std::string Utf8Message(const std::u16string& viewers =
                            u"[{\"type\":\"message-container-zelviewer\","
                            u"\"content\":{\"timeout\":30,\"t\":\"x\"}}]",
                        const std::u16string& id = u"msg-1") {
    return helper::ToUTF8(Message(viewers, id));
}

// kNotL3 has status false and an empty value. kL3, with status true and value "1", is the only
// reply in TheDeviceClassIsReadFromTheSettingsReply that makes an L3 device.
constexpr char16_t kNotL3[] =
    u"{\"name\":\"Device/OEMFeaturedPC\",\"status\":false,\"value\":\"\"}";
constexpr char16_t kL3[] = u"{\"name\":\"Device/OEMFeaturedPC\",\"status\":true,\"value\":\"1\"}";

// One show's collaborators: the bus answers the instance id, the device-class property and
// the show request from the replies below (none: the request times out).
struct Show {
    // Replies are chosen by request name from the optional fields, so a test can reset one field
    // to leave that request unanswered. A show payload is recorded before its reply is returned.
    Show() {
        web.buses.answer =
            [this](const sequencertest::ScriptedBuses::Call& call) -> std::optional<BusAnswer> {
            if (call.name == u"AlertManager.Alert.GetId") {
                return instanceReply;
            }
            if (call.name == u"SETTINGS_MANAGER_GET_PROPERTY") {
                return l3Reply;
            }
            if (call.name.starts_with(u"AlertManager.Alert.Show.")) {
                showPayloads.push_back(call.payload);
                return showReply;
            }
            return std::nullopt;
        };
        // The application id App-1 given here reappears as the context's appid.
        request = MakeRequest(fakes.services, u"/application_id:App-1 /category_name:tips");
        request->setPriority(u"P2");
        // The stored payload says retrycount 1, and setRetryCount(2) is what replaces it inside
        // retry_payload.
        request->setPayload(u"{\"priority\":\"P2\",\"retrycount\":1,\"request_timestamp\":\"7\"}");
        request->setRetryCount(2);
        request->setServiceResultCode(200);
        request->setServiceMessage(Utf8Message());
    }

    uint32_t Publish() { return TestWebRequest<CZelWebRequest>(*request, web).PublishMessage(); }

    sequencertest::Services fakes;
    sequencertest::WebFakes web;
    std::unique_ptr<CMsgRequest> request;
    // The defaults make a show that is queued: instance id inst-7, a device that is not L3, and a
    // reply named for msg-1, Queued and inst-7.
    std::optional<BusAnswer> instanceReply = BusAnswer{u"AlertManager.Alert.Id", u"inst-7"};
    std::optional<BusAnswer> l3Reply = BusAnswer{u"SETTINGS_MANAGER_PROPERTY", kNotL3};
    std::optional<BusAnswer> showReply = BusAnswer{u"AlertManager.Alert.msg-1.Queued.inst-7", u""};
    std::vector<std::u16string> showPayloads;
};

class AlertManagerProtocolTest : public ::testing::Test {
protected:
    Show show;
    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
};

// Names come back in document order, so comparing the vectors checks member order as well as
// presence.
std::vector<std::u16string> MemberNames(const json::Value& object) {
    std::vector<std::u16string> names;
    for (const auto& member : object.GetObject()) {
        names.emplace_back(member.name.GetString(), member.name.GetStringLength());
    }
    return names;
}

std::u16string Str(const json::Value& value) {
    return std::u16string(value.GetString(), value.GetStringLength());
}

TEST_F(AlertManagerProtocolTest, AQueuedShowSendsThePayloadInMemberOrder) {
    ASSERT_EQ(show.Publish(), 0u);
    // Three requests are made in this order, all sent as zelSequencer with a 30000 ms timeout. The
    // id request has an empty payload, and the property request names only the setting.
    EXPECT_EQ(
        show.web.buses.RequestNames(),
        (std::vector<std::u16string>{u"AlertManager.Alert.GetId", u"SETTINGS_MANAGER_GET_PROPERTY",
                                     u"AlertManager.Alert.Show.msg-1.inst-7"}));
    for (const auto& call : show.web.buses.Requests()) {
        EXPECT_EQ(call.sender, u"zelSequencer");
        EXPECT_EQ(call.timeout, 30000u);
    }
    EXPECT_EQ(show.web.buses.Requests()[0].payload, u"");
    EXPECT_EQ(show.web.buses.Requests()[1].payload, u"{\"name\":\"Device/OEMFeaturedPC\"}");

    ASSERT_EQ(show.showPayloads.size(), 1u);
    json::Document payload;
    ASSERT_TRUE(json::ParseText(payload, show.showPayloads[0]));
    EXPECT_EQ(MemberNames(payload),
              (std::vector<std::u16string>{u"id", u"instanceId", u"product", u"source", u"priority",
                                           u"forcePreferredViewer", u"timeout", u"preferredViewer",
                                           u"context"}));
    EXPECT_EQ(Str(payload[u"id"]), u"msg-1");
    EXPECT_EQ(Str(payload[u"instanceId"]), u"inst-7");
    EXPECT_EQ(Str(payload[u"product"]), u"ZEL");
    EXPECT_EQ(Str(payload[u"source"]), u"web");
    EXPECT_EQ(Str(payload[u"priority"]), u"P2");
    EXPECT_TRUE(payload[u"forcePreferredViewer"].GetBool());
    EXPECT_EQ(payload[u"timeout"].GetUint(), 30u);
    EXPECT_EQ(json::WriteCompact(payload[u"preferredViewer"]), u"[\"ZEL\"]");

    const json::Value& context = payload[u"context"];
    EXPECT_EQ(MemberNames(context),
              (std::vector<std::u16string>{u"service_input", u"service_response", u"retry_payload",
                                           u"track", u"content_timestamp", u"appid"}));
    // service_input always has 22 members, and every value is the empty string.
    EXPECT_EQ(context[u"service_input"].MemberCount(), 22u);
    for (const auto& member : context[u"service_input"].GetObject()) {
        EXPECT_EQ(Str(member.value), u"");
    }
    json::Document message;
    ASSERT_TRUE(json::ParseText(message, Message()));
    // service_response must match the message document in its compact form, not the raw text
    // stored on the request.
    EXPECT_EQ(json::WriteCompact(context[u"service_response"]), json::WriteCompact(message));
    // The stored payload with its retry count replaced once, in place.
    EXPECT_EQ(json::WriteCompact(context[u"retry_payload"]),
              u"{\"priority\":\"P2\",\"retrycount\":2,\"request_timestamp\":\"7\"}");
    EXPECT_EQ(Str(context[u"track"]), u"alertmanager");
    // content_timestamp is the request's own timestamp written as decimal text.
    EXPECT_EQ(Str(context[u"content_timestamp"]),
              helper::ToWString(std::to_string(show.request->getContentTimestamp())));
    EXPECT_EQ(Str(context[u"appid"]), u"App-1");
    EXPECT_TRUE(show.web.analytics->ValuesOf("MessagePublishFailed").empty());
}

// The service response goes from the kept UTF-8 text into the payload without a document of
// it, and reads exactly as the compact text of its document: blanks dropped, escapes decoded
// (non-ASCII text written as itself), numbers in their written forms.
TEST_F(AlertManagerProtocolTest, TheServiceResponseIsWrittenAsItsDocumentIs) {
    // Each case places its content inside the viewer. The test then looks for the compact document
    // text between "}," and ",\"retry_payload\":{" in the sent payload, so the text must match
    // character for character rather than merely parse the same.
    const struct {
        const char* what;
        std::u16string content;
    } cases[] = {
        {"blanks and escapes",
         u" { \"timeout\" : 30 ,\n\t\"t\" : \"a\\\"b\\\\c\\n\\/\\u00e9\\ud83d\\ude00\\u0000z\" } "},
        {"text beyond ASCII", u"{\"timeout\":30,\"t\":\"\u00e9\u4e2d\U0001F600\"}"},
        {"numbers",
         u"{\"timeout\":30,\"n\":[0,-0,2.5,1e3,1E-7,0.1,-12345678901234567890,"
         u"18446744073709551615,9223372036854775807,-9223372036854775808,4294967296]}"},
        {"nesting", u"{\"timeout\":30,\"a\":[[],{},[{\"b\":null,\"c\":[true,false]}]]}"},
        {"a long text", u"{\"timeout\":30,\"html\":\"" + std::u16string(1 << 16, u'x') + u"\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Show fresh;
        const std::u16string message =
            Message(u"[{\"type\":\"message-container-zelviewer\",\"content\":" + c.content + u"}]");
        fresh.request->setServiceMessage(helper::ToUTF8(message));
        ASSERT_EQ(fresh.Publish(), 0u);
        ASSERT_EQ(fresh.showPayloads.size(), 1u);
        json::Document document;
        ASSERT_TRUE(json::ParseText(document, message));
        EXPECT_NE(
            fresh.showPayloads[0].find(u"},\"service_response\":" + json::WriteCompact(document) +
                                       u",\"retry_payload\":{"),
            std::u16string::npos)
            << helper::ToUTF8(fresh.showPayloads[0]).substr(0, 2000);
    }
}

// The lines that tell how the show went print the payload that was sent, whatever its text; a
// long one only up to the log's bound, with a marker counting what was left out.
TEST_F(AlertManagerProtocolTest, TheShowsLogLinesPrintThePayloadSent) {
    // This string ends in a lone high surrogate, which has no UTF-8 form, yet the log lines must
    // still print the instance id as sent.
    const std::u16string lone = u"i\xD800";
    const std::u16string longText =
        u"{\"timeout\":30,\"t\":\"" + std::u16string(5000, u'y') + u"\"}";
    const struct {
        const char* what;
        std::u16string content;
        std::u16string instance;
        bool queued;
    } cases[] = {
        {"queued", u"{\"timeout\":30,\"t\":\"\u00e9\U0001F600\"}", u"inst-7", true},
        {"not queued", u"{\"timeout\":30,\"t\":\"\u00e9\"}", u"inst-7", false},
        {"an instance id that does not convert", u"{\"timeout\":30}", lone, true},
        {"not queued, the same", u"{\"timeout\":30}", lone, false},
        {"a long payload, queued", longText, u"inst-7", true},
        {"a long payload, not queued", longText, u"inst-7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Show fresh;
        fresh.request->setServiceMessage(helper::ToUTF8(Message(
            u"[{\"type\":\"message-container-zelviewer\",\"content\":" + c.content + u"}]")));
        fresh.instanceReply = BusAnswer{u"AlertManager.Alert.Id", c.instance};
        fresh.showReply =
            BusAnswer{u"AlertManager.Alert.msg-1." +
                          std::u16string(c.queued ? u"Queued." : u"Failed.") + c.instance,
                      u""};
        log.Clear();
        // Queued shows return 0, and shows that are not queued return 1201.
        EXPECT_EQ(fresh.Publish(), c.queued ? 0u : 1201u);
        ASSERT_EQ(fresh.showPayloads.size(), 1u);
        const std::u16string& sent = fresh.showPayloads[0];
        EXPECT_NE(sent.find(c.instance), std::u16string::npos);
        std::u16string printed = sent;
        // The expected line keeps the first 2048 code units and then counts the rest; for example,
        // a 5100-unit payload prints 2048 of them followed by " [... 3052 characters left out]".
        if (sent.size() > 2048) {
            const std::string rest = std::to_string(sent.size() - 2048);
            printed = sent.substr(0, 2048) + u" [... " + std::u16string(rest.begin(), rest.end()) +
                      u" characters left out]";
        }
        // Queued shows log at information level, and shows that are not queued log at error level,
        // with commas after the name and the payload.
        if (c.queued) {
            EXPECT_TRUE(
                log.Contains(ETWLogging::LevelInformation,
                             u"Published message to AM message AlertManager.Alert.Show.msg-1." +
                                 c.instance + u" payload " + printed + u" response "));
        } else {
            EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                                     u"Alert manager not queued message AlertManager.Alert.Show."
                                     u"msg-1." +
                                         c.instance + u", payload " + printed + u", response "));
        }
    }
}

// A service response the parse refuses makes no payload, as does a stored show payload that is
// not an object; the response's defect is the one reported when both are refused.
TEST_F(AlertManagerProtocolTest, ARefusedServiceResponseOrRetryPayloadMakesNoPayload) {
    // 300 opening brackets followed by 300 closing ones nest deep enough for the parse to refuse
    // the text.
    const std::u16string deep = std::u16string(300, u'[') + std::u16string(300, u']');
    const struct {
        const char* what;
        std::u16string content;  // of the viewer
        std::u16string stored;   // the show's payload
        const char16_t* reported;
    } cases[] = {
        {"a lone low surrogate", u"{\"t\":\"\\udc00\"}", u"{}",
         u"Service response data parse failed"},
        {"nested too deep", deep, u"{}", u"Service response data parse failed"},
        {"a number too large", u"{\"n\":1e400}", u"{}", u"Service response data parse failed"},
        {"both refused", u"{\"n\":1e400}", u"nope", u"Service response data parse failed"},
        {"a stored payload that is no object", u"{}", u"[1]", u"retry_payload parse failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Show fresh;
        fresh.request->setServiceMessage(helper::ToUTF8(Message(
            u"[{\"type\":\"message-container-zelviewer\",\"content\":" + c.content + u"}]")));
        fresh.request->setPayload(c.stored);
        // GetMessagePayload is called directly with one zelviewer viewer. It must return false and
        // leave the out-parameter as it was.
        MessageInfo info;
        info.id = u"msg-1";
        info.viewers.push_back(ViewerInfo{});
        info.viewers.back().type = u"message-container-zelviewer";
        std::u16string payload = u"untouched";
        log.Clear();
        CZelWebRequest webRequest(*fresh.request, fresh.web.buses.MakeClient());
        EXPECT_FALSE(webRequest.GetMessagePayload(info, u"inst-7", payload));
        EXPECT_EQ(payload, u"untouched");
        EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.reported));
        // When the service response is refused, the retry_payload error is not logged as well; the
        // "both refused" case relies on this.
        if (std::u16string_view(c.reported).starts_with(u"Service")) {
            EXPECT_FALSE(log.Contains(ETWLogging::LevelError, u"retry_payload parse failed"));
        }
    }
}

TEST_F(AlertManagerProtocolTest, EachFailedStepEndsTheShowWithItsCode) {
    struct Case {
        const char* what;
        std::function<void(Show&)> arrange;
        uint32_t expected;
        std::vector<std::u16string> asked;
    };
    const std::u16string getId = u"AlertManager.Alert.GetId";
    const std::u16string property = u"SETTINGS_MANAGER_GET_PROPERTY";
    const std::u16string showName = u"AlertManager.Alert.Show.msg-1.inst-7";
    // Failures found before the id request (a busy alert manager, a bad message, an unsafe id) ask
    // the bus nothing. A failed id request gives 71. No viewer gives 13 after the id request only.
    // An unsupported viewer or a bad stored payload gives 13 after the property read. A failed
    // show gives 1201.
    const std::vector<Case> cases = {
        {"alert manager busy", [](auto& t) { t.web.alertManagerIdle = false; }, 1237, {}},
        {"message not JSON", [](auto& t) { t.request->setServiceMessage("{nope"); }, 1359, {}},
        {"no message", [](auto& t) { t.request->setServiceMessage(""); }, 1359, {}},
        {"id with a dot",
         [](auto& t) { t.request->setServiceMessage(Utf8Message(u"[]", u"a.b")); },
         1359,
         {}},
        {"id too long",
         [](auto& t) {
             // 129 characters are one more than IsSafeMessageId accepts.
             t.request->setServiceMessage(Utf8Message(u"[]", std::u16string(129, u'a')));
         },
         1359,
         {}},
        {"no instance id", [](auto& t) { t.instanceReply.reset(); }, 71, {getId}},
        {"instance request refused",
         [](auto& t) { t.web.buses.requestStatus = 0x80000002u; },
         71,
         {getId}},
        {"no viewer",
         [](auto& t) { t.request->setServiceMessage(Utf8Message(u"[]")); },
         13,
         {getId}},
        {"unsupported viewer",
         [](auto& t) {
             t.request->setServiceMessage(Utf8Message(u"[{\"type\":\"toast\",\"content\":{}}]"));
         },
         13,
         {getId, property}},
        {"retry payload not JSON",
         [](auto& t) { t.request->setPayload(u"nope"); },
         13,
         {getId, property}},
        {"not queued",
         [](auto& t) {
             t.showReply = BusAnswer{u"AlertManager.Alert.msg-1.Failed.inst-7", u""};
         },
         1201,
         {getId, property, showName}},
        {"show unanswered",
         [](auto& t) { t.showReply.reset(); },
         1201,
         {getId, property, showName}},
        {"show answered with a failure status",
         [](auto& t) {
             // The third field, 3, is the reply's status, which the case name calls a failure
             // status.
             t.showReply = BusAnswer{u"x", u"", 3};
         },
         1201,
         {getId, property, showName}},
        {"queued in other letter case",
         [](auto& t) {
             // The reply name is compared without regard to letter case, so this reply still
             // counts as queued and yields 0.
             t.showReply = BusAnswer{u"alertmanager.alert.MSG-1.queued.INST-7", u""};
         },
         0,
         {getId, property, showName}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Show fresh;
        c.arrange(fresh);
        EXPECT_EQ(fresh.Publish(), c.expected);
        EXPECT_EQ(fresh.web.buses.RequestNames(), c.asked);
    }
}

TEST_F(AlertManagerProtocolTest, FailuresAreReportedWithTheMessageIdAndSession) {
    show.instanceReply.reset();
    ASSERT_EQ(show.Publish(), 71u);
    // Each failure: label, message id, session, result.
    using Values = std::vector<std::u16string>;
    // Each analytics entry holds the label, the message id, the session, and the result as text.
    // An unanswered id request reports result 0.
    const std::vector<Values> expected{
        {u"Failed to get response to get instance id request", u"msg-1", u"S1", u"0"}};
    EXPECT_EQ(show.web.analytics->ValuesOf("MessagePublishFailed"), expected);

    // A separate set of fakes keeps its analytics limited to this refusal while the same request
    // is reused. 0x80000002 in unsigned decimal is 2147483650.
    sequencertest::WebFakes refused;
    refused.buses.requestStatus = 0x80000002u;
    EXPECT_EQ(TestWebRequest<CZelWebRequest>(*show.request, refused).PublishMessage(), 71u);
    const auto refusals = refused.analytics->ValuesOf("MessagePublishFailed");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0][0], u"Failed to request an instance id for the alert");
    EXPECT_EQ(refusals[0][3], u"2147483650");

    // A show answered with a failure status reports that status as signed text.
    sequencertest::WebFakes failing;
    // The copied answer captures the original show, so changing show.instanceReply and
    // show.showReply still steers requests sent through the failing fakes.
    failing.buses.answer = show.web.buses.answer;
    show.instanceReply = BusAnswer{u"AlertManager.Alert.Id", u"inst-7"};
    show.showReply = BusAnswer{u"x", u"", 3};
    EXPECT_EQ(TestWebRequest<CZelWebRequest>(*show.request, failing).PublishMessage(), 1201u);
    const auto failures = failing.analytics->ValuesOf("MessagePublishFailed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0][0], u"Failed to get response");
    EXPECT_EQ(failures[0][3], u"3");
}

// Each reply fails at a different step, in order: unanswered, unparsable, no name, another name, a
// status that is not a bool, status false, no value. Value "0" gives no L3 and no logged line to
// check. Only status true with value "1" gives an L3 device.
TEST_F(AlertManagerProtocolTest, TheDeviceClassIsReadFromTheSettingsReply) {
    struct Case {
        std::optional<BusAnswer> reply;
        bool l3;
        const char16_t* logged;
    } cases[] = {
        {std::nullopt, false, u"Failed to get response to get L3 status request."},
        {BusAnswer{u"r", u"nope"}, false, u"Failed to parse L3 response data"},
        {BusAnswer{u"r", u"{\"status\":true,\"value\":\"1\"}"}, false,
         u"Failed to get the name from response data"},
        {BusAnswer{u"r", u"{\"name\":\"Other\",\"status\":true,\"value\":\"1\"}"}, false,
         u"Mismatched settings received for L3 settings"},
        {BusAnswer{u"r", u"{\"name\":\"Device/OEMFeaturedPC\",\"status\":1,\"value\":\"1\"}"},
         false, u"Failed to get the L3 status"},
        {BusAnswer{u"r", kNotL3}, false, u"L3 status not configured"},
        {BusAnswer{u"r", u"{\"name\":\"Device/OEMFeaturedPC\",\"status\":true}"}, false,
         u"Failed to get L3 Value"},
        {BusAnswer{u"r", u"{\"name\":\"Device/OEMFeaturedPC\",\"status\":true,\"value\":\"0\"}"},
         false, nullptr},
        {BusAnswer{u"r", kL3}, true, nullptr},
    };
    for (const Case& c : cases) {
        show.l3Reply = c.reply;
        log.Clear();
        EXPECT_EQ(TestWebRequest<CZelWebRequest>(*show.request, show.web).isL3Device(), c.l3);
        if (c.logged != nullptr) {
            // The level is not pinned, because some of these lines are errors and "L3 status not
            // configured" may be logged as information.
            EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.logged) ||
                        log.Contains(ETWLogging::LevelInformation, c.logged))
                << helper::ToUTF8(c.logged);
        }
    }
}

// On an L3 device a zelviewer is still shown, with preferredViewer ZEL, but an error line names
// the viewer. A windows-action-center viewer logs nothing and maps to WAC.
TEST_F(AlertManagerProtocolTest, AnL3DeviceOnlyReportsANonWacViewer) {
    show.l3Reply = BusAnswer{u"r", kL3};
    ASSERT_EQ(show.Publish(), 0u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Message received on L3 Device with non WAC viewer "
                             u"message-container-zelviewer"));
    EXPECT_NE(show.showPayloads[0].find(u"\"preferredViewer\":[\"ZEL\"]"), std::u16string::npos);

    log.Clear();
    show.showPayloads.clear();
    show.request->setServiceMessage(
        Utf8Message(u"[{\"type\":\"windows-action-center\",\"content\":{}}]"));
    ASSERT_EQ(show.Publish(), 0u);
    EXPECT_FALSE(log.Contains(ETWLogging::LevelError, u"Message received on L3 Device"));
    // A viewer without a timeout is written as the unsigned form of -1.
    EXPECT_NE(show.showPayloads[0].find(u"\"timeout\":4294967295,\"preferredViewer\":[\"WAC\"]"),
              std::u16string::npos);
}

// The product is BrenmoorZEL only for kBrenmoorApplicationId in any letter case; every other id,
// including the empty one, gives ZEL. The upper-case copy shifts ASCII letters down by 32.
TEST_F(AlertManagerProtocolTest, TheBrenmoorApplicationIdGivesItsProductInAnyLetterCase) {
    CZelWebRequest webRequest(*show.request, show.web.buses.MakeClient());
    std::u16string upper = Messaging::Constants::kBrenmoorApplicationId;
    for (char16_t& c : upper) {
        c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    }
    EXPECT_EQ(webRequest.getProduct(Messaging::Constants::kBrenmoorApplicationId), u"BrenmoorZEL");
    EXPECT_EQ(webRequest.getProduct(upper), u"BrenmoorZEL");
    EXPECT_EQ(webRequest.getProduct(Messaging::Constants::kMessagingApplicationId), u"ZEL");
    EXPECT_EQ(webRequest.getProduct(u""), u"ZEL");
}

// Accepted ids use only ASCII letters, digits, '-' and '_', up to 128 characters. Ids that are
// empty, contain other punctuation, a space, non-ASCII text or a NUL, or are 129 characters long
// are refused.
TEST(SafeMessageIdTest, OnlyLettersDigitsDashAndUnderscore) {
    EXPECT_TRUE(CZelWebRequest::IsSafeMessageId(u"msg-1_A9"));
    EXPECT_TRUE(CZelWebRequest::IsSafeMessageId(std::u16string(128, u'z')));
    // Giving the length keeps the embedded NUL, which construction from a plain C string would
    // stop at.
    const std::u16string withNul(u"a\0b", 3);
    for (const std::u16string& id :
         {std::u16string(u""), std::u16string(u"a.b"), std::u16string(u"a b"),
          std::u16string(u"a*"), std::u16string(u"a/b"), std::u16string(u"\u00e9"), withNul}) {
        EXPECT_FALSE(CZelWebRequest::IsSafeMessageId(id));
    }
    EXPECT_FALSE(CZelWebRequest::IsSafeMessageId(std::u16string(129, u'z')));
}

}  // namespace
