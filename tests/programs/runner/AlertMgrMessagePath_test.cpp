/*
 * Tests CAlertMgrMessagePath, which turns a parsed command line and policy values into a JSON show
 * payload, checks that the category is enabled, takes a message bus from a factory, looks at the
 * module host's running mark and sends one "zel.message.show" request whose reply becomes a result
 * code and error text. The fixture wires the path to a FakeMarlClient for policy reads, a
 * ScriptedBus that records requests into a shared BusRecord, recording analytics, a log capture
 * and a counting host-mark opener. Tests set policy and bus replies before calling Path(), because
 * the path reads them when built or run.
 */
#include "programs/runner/AlertMgrMessagePath.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "programs/runner/testing/RunnerFakes.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "messaging/json/JsonText.h"
#include "platformclient/testing/FakeMarlClient.h"

namespace {

using ETWLogging::LevelInformation;
using Ostrand::testing::FakeMarlClient;
using Quillon::ZEL::CAlertMgrMessagePath;
using runnertest::BusRecord;
using runnertest::ScriptedBus;
using runnertest::ScriptedReply;

// Builds the full policy item name for application app1; every policy key the tests script goes
// through this, so the path is expected to look items up under
// "policy_general_settings.<application>.".
std::u16string Item(const char16_t* name) {
    return std::u16string(u"policy_general_settings.app1.") + name;
}

// A path over a parsed line, a scripted platform client (every item missing unless set) and
// the real policy manager.
class AlertPathTest : public ::testing::Test {
protected:
    // Any item not placed in marl->policy answers missingItem, so by default every policy read
    // fails with E_FAIL and the path falls back to its own defaults.
    std::shared_ptr<FakeMarlClient> marl = [] {
        auto made = std::make_shared<FakeMarlClient>();
        made->missingItem = {E_FAIL, nullptr};
        return made;
    }();
    // Records analytics events so tests can count "GetAttributeFromPolicyFailed" entries with
    // ValuesOf.
    std::shared_ptr<runnertest::RecordingAnalytics> analytics =
        std::make_shared<runnertest::RecordingAnalytics>();
    // Shared with the ScriptedBus so the request list, timeouts and destroyed flag stay readable
    // after the path has taken and released the bus.
    std::shared_ptr<BusRecord> busRecord = std::make_shared<BusRecord>();
    // The bus the next request gets; none when reset.
    std::unique_ptr<ScriptedBus> bus = std::make_unique<ScriptedBus>(busRecord);
    ETWLogging::testing::LogCapture log;
    // What opening the module host's running mark gives: a host runs unless set.
    DWORD hostMark = ERROR_SUCCESS;
    // Counts how many times the path opened the host mark, which shows whether and when the mark
    // is looked at.
    int hostMarkOpens = 0;

    // Parses the line into fresh MessagingParams and builds a path with a new PolicyManager; the
    // bus factory moves the fixture's bus out, so once a path takes it the fixture's bus is null
    // and later paths get no bus until a test builds another.
    std::unique_ptr<CAlertMgrMessagePath> Path(const std::u16string& line) {
        auto params = std::make_shared<Messaging::MessagingParams>();
        EXPECT_TRUE(params->ParseCmdLine(line));
        // Argument order is params, platform client, policy manager, bus factory, analytics, then
        // the host-mark opener returning a Win32 code.
        return std::make_unique<CAlertMgrMessagePath>(
            params, marl, std::make_shared<Messaging::PolicyManager>(),
            [this]() -> std::unique_ptr<Ostrand::MessageBus> { return std::move(bus); }, analytics,
            [this] {
                ++hostMarkOpens;
                return hostMark;
            });
    }

    // Scripts a received reply of the given name and payload on the current bus; it dereferences
    // bus, so it must only be called while the fixture still holds one.
    void Answer(const char16_t* name, const char16_t* payload) {
        bus->reply = std::make_shared<ScriptedReply>(
            Ostrand::REPLY_STATUS_RECEIVED, Ostrand::Message::create(name, u"ORDLANE", payload));
    }
};

// With every read failing the payload holds the defaults: P3, a 14100 second timeout, 300 second
// delays, one retry, mask 536870943 (0x2000001F) and the whole command line echoed as extraparams.
TEST_F(AlertPathTest, PayloadWithEveryPolicyReadFailing) {
    const std::u16string line = u"/application_id:app1 /category_name:tips";
    EXPECT_EQ(
        u"{\"priority\":\"P3\",\"requesttimeout\":14100,\"rescheduledelay\":300,"
        u"\"envcheckmask\":536870943,\"extraparams\":\"/application_id:app1 "
        u"/category_name:tips\",\"waitforenv\":true,\"ignoreonduplicate\":false,"
        u"\"amretrydelay\":300,\"amretrymaxcount\":1}",
        Path(line)->buildShowPayload());
}

// A TTL of 3600 gives requesttimeout 3300, i.e. the TTL less 300, while retry_frequency 60 becomes
// rescheduledelay and the amretry values pass straight through.
TEST_F(AlertPathTest, PayloadTakesThePolicyValues) {
    marl->policy = {{Item(u"priority"), {S_OK, u"P1"}},
                    {Item(u"ttl_call_frequency"), {S_OK, u"3600"}},
                    {Item(u"retry_frequency"), {S_OK, u"60"}},
                    {Item(u"amretrydelay"), {S_OK, u"30"}},
                    {Item(u"amretrymaxcount"), {S_OK, u"4"}}};
    EXPECT_EQ(
        u"{\"priority\":\"P1\",\"requesttimeout\":3300,\"rescheduledelay\":60,"
        u"\"envcheckmask\":536870943,\"extraparams\":\"/application_id:app1\","
        u"\"waitforenv\":true,\"ignoreonduplicate\":false,\"amretrydelay\":30,"
        u"\"amretrymaxcount\":4}",
        Path(u"/application_id:app1")->buildShowPayload());
}

// Environment events give a fixed 3000 second timeout; the mask drops to 0x20000000 only for
// events starting with "policy_refresh" or "cacheinvalidate_" and for "context_change", and
// waitforenv is true only when no environment event is given.
TEST_F(AlertPathTest, TimeoutMaskAndWaitFlagsFollowTheEvents) {
    const struct {
        const char* name;
        std::u16string options;
        std::map<std::u16string, FakeMarlClient::Answer> policy;
        DWORD timeout;
        DWORD mask;
        bool waitForEnvironment;
    } cases[] = {
        {"policy refresh and more",
         u" /environment_event:policy_refresh_now",
         {},
         3000,
         0x20000000,
         false},
        {"policy refresh not first",
         u" /environment_event:xpolicy_refresh",
         {},
         3000,
         0x2000001F,
         false},
        {"cache invalidate",
         u" /environment_event:cacheinvalidate_tips",
         {},
         3000,
         0x20000000,
         false},
        {"context change", u" /environment_event:context_change", {}, 3000, 0x20000000, false},
        {"other event", u" /environment_event:user_unlocked", {}, 3000, 0x2000001F, false},
        {"product event alone", u" /product_event:installed", {}, 3000, 0x2000001F, true},
        {"event with policy",
         u" /product_event:installed",
         {{Item(u"retry_frequency"), {S_OK, u"20"}}, {Item(u"retry_max_attempts"), {S_OK, u"3"}}},
         60,
         0x2000001F,
         true},
        {"small ttl is not wrapped",
         u"",
         {{Item(u"ttl_call_frequency"), {S_OK, u"200"}}},
         200,
         0x2000001F,
         true},
        {"ttl of 300", u"", {{Item(u"ttl_call_frequency"), {S_OK, u"300"}}}, 300, 0x2000001F, true},
        // A longer TTL never gives a shorter timeout: 300 up to a TTL of 600, then TTL less 300.
        {"ttl of 301", u"", {{Item(u"ttl_call_frequency"), {S_OK, u"301"}}}, 300, 0x2000001F, true},
        {"ttl of 600", u"", {{Item(u"ttl_call_frequency"), {S_OK, u"600"}}}, 300, 0x2000001F, true},
        {"ttl of 601", u"", {{Item(u"ttl_call_frequency"), {S_OK, u"601"}}}, 301, 0x2000001F, true},
        {"huge ttl capped",
         u"",
         {{Item(u"ttl_call_frequency"), {S_OK, u"2147483647"}}},
         4294967,
         0x2000001F,
         true},
        {"huge product capped",
         u" /product_event:installed",
         {{Item(u"retry_frequency"), {S_OK, u"2147483647"}},
          {Item(u"retry_max_attempts"), {S_OK, u"2147483647"}}},
         4294967,
         0x2000001F,
         true},
    };
    // Each case builds a new path because the path takes its values when it is constructed or
    // first asked; SCOPED_TRACE names the failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replacing the whole map means keys from the previous case do not leak into this one.
        marl->policy = c.policy;
        // An empty options string leaves a line with no event, which selects the TTL rule for the
        // timeout.
        auto path = Path(u"/application_id:app1" + c.options);
        EXPECT_EQ(c.timeout, path->GetRequestTimeout());
        EXPECT_EQ(c.mask, path->GetEnvCheckMask());
        Quillon::json::Document payload;
        // The payload is parsed rather than compared as text so each field can be checked against
        // the getters on its own.
        ASSERT_TRUE(Quillon::json::ParseText(payload, path->buildShowPayload()));
        EXPECT_EQ(c.waitForEnvironment, payload[u"waitforenv"].GetBool());
        // ignoreonduplicate is always the negation of waitforenv in these cases.
        EXPECT_EQ(c.waitForEnvironment, !payload[u"ignoreonduplicate"].GetBool());
        EXPECT_EQ(c.timeout, payload[u"requesttimeout"].GetUint());
        EXPECT_EQ(c.mask, payload[u"envcheckmask"].GetUint());
    }
}

// The same clamp applies to retry_frequency (rescheduledelay) and amretrydelay: 0 becomes 1,
// 4294968 and 2147483647 become 4294967, and only values changed by the clamp log a warning.
TEST_F(AlertPathTest, PolicyDelaysAreBoundedSoTheSequencerNeitherWrapsNorSpins) {
    // Below a second a refusal would be retried at once; past 4294967 seconds the sequencer's
    // milliseconds would wrap into a short wait.
    const struct {
        const char16_t* policy;
        DWORD payload;
        bool logged;
    } cases[] = {{u"0", 1, true},
                 {u"1", 1, false},
                 {u"4294967", 4294967, false},
                 {u"4294968", 4294967, true},
                 {u"2147483647", 4294967, true}};
    // Clearing the log per case keeps a warning from an earlier value from satisfying a later
    // "logged" check.
    for (const auto& c : cases) {
        SCOPED_TRACE(helper::ToUTF8(c.policy));
        log.Clear();
        marl->policy = {{Item(u"retry_frequency"), {S_OK, c.policy}},
                        {Item(u"amretrydelay"), {S_OK, c.policy}},
                        {Item(u"amretrymaxcount"), {S_OK, u"2147483647"}}};
        auto path = Path(u"/application_id:app1");
        Quillon::json::Document payload;
        ASSERT_TRUE(Quillon::json::ParseText(payload, path->buildShowPayload()));
        EXPECT_EQ(c.payload, payload[u"rescheduledelay"].GetUint());
        EXPECT_EQ(c.payload, payload[u"amretrydelay"].GetUint());
        EXPECT_EQ(2147483647u, payload[u"amretrymaxcount"].GetUint());
        // The warning quotes the policy text as read, e.g. "Retry delay of 0 seconds is out of
        // bounds".
        EXPECT_EQ(c.logged, log.Contains(ETWLogging::LevelWarning,
                                         u"Retry delay of " + std::u16string(c.policy) +
                                             u" seconds is out of bounds"));
    }
}

// Maps reply outcomes to results: only the exact text "Success" gives 0; other text or an
// unexpected reply name gives 71; pending, timed out and no reply give 3050, 1460 and 13 with the
// numeric reply status; a failing request status is returned as is, printed in decimal.
TEST_F(AlertPathTest, ResultsOfTheRequest) {
    const struct {
        const char* name;
        Ostrand::ModuleStatus requestStatus;
        std::optional<DWORD> replyStatus;  // none: no reply object at all
        const char16_t* replyName;
        const char16_t* replyPayload;
        DWORD result;
        std::u16string errorText;
    } cases[] = {
        {"queued", 0, Ostrand::REPLY_STATUS_RECEIVED, u"zel.message.show.queued", u"Success", 0,
         u""},
        {"failed", 0, Ostrand::REPLY_STATUS_RECEIVED, u"zel.message.show.queued", u"Failed", 71,
         u"The sequencer answered Failed. Status Code: 71"},
        {"success in other case", 0, Ostrand::REPLY_STATUS_RECEIVED, u"zel.message.show.queued",
         u"success", 71, u"The sequencer answered success. Status Code: 71"},
        {"a long answer", 0, Ostrand::REPLY_STATUS_RECEIVED, u"zel.message.show.queued",
         u"0123456789012345678901234567890123456789012345678901234567890123456789", 71,
         u"The sequencer answered 0123456789012345678901234567890123456789012345678901234567890123"
         u" [... 6 characters left out]. Status Code: 71"},
        {"another name", 0, Ostrand::REPLY_STATUS_RECEIVED, u"zel.message.other", u"Success", 71,
         u"Unexpected reply zel.message.other. Status Code: 71"},
        {"pending", 0, Ostrand::REPLY_STATUS_PENDING, nullptr, nullptr, 3050,
         u"The reply status code for zel.message.show request. Reply Status: 1. Status Code: "
         u"3050"},
        {"timed out", 0, Ostrand::REPLY_STATUS_TIMED_OUT, nullptr, nullptr, 1460,
         u"The reply status code for zel.message.show request. Reply Status: 2. Status Code: "
         u"1460"},
        {"no reply", 0, Ostrand::REPLY_STATUS_NO_REPLY, nullptr, nullptr, 13,
         u"The reply status code for zel.message.show request. Reply Status: 3. Status Code: 13"},
        {"refused", 0x8000000D, std::nullopt, nullptr, nullptr, 0x8000000D,
         u"Request method failed to process. Status Code: 2147483661"},
    };
    // Without a category name the path checks context_scheduled_task; "1" lets each case get past
    // the category check to the bus.
    marl->policy = {{Item(u"context_scheduled_task"), {S_OK, u"1"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh bus and record because the previous path consumed the bus and
        // its record already holds a request.
        busRecord = std::make_shared<BusRecord>();
        bus = std::make_unique<ScriptedBus>(busRecord);
        bus->requestStatus = c.requestStatus;
        // A named reply scripts a full message; a status without a name scripts a reply with no
        // message; with neither, the bus has no reply object, as in the refused case.
        if (c.replyName != nullptr) {
            Answer(c.replyName, c.replyPayload);
        } else if (c.replyStatus) {
            bus->reply = std::make_shared<ScriptedReply>(*c.replyStatus, nullptr);
        }
        std::u16string errorText;
        // In the long-answer case the reply text is cut after 64 characters, and the remaining 6
        // of its 70 are reported as left out.
        EXPECT_EQ(c.result, Path(u"/application_id:app1")->ProcessMessage(errorText));
        EXPECT_EQ(c.errorText, errorText);
        // Exactly one request per track, with no retry inside ProcessMessage.
        ASSERT_EQ(1u, busRecord->requests.size());
        const auto& sent = busRecord->requests[0];
        EXPECT_EQ(u"zel.message.show", sent->getName());
        EXPECT_EQ(u"HOBRIN", sent->getSender());
        // The sent payload still carries the default priority since only context_scheduled_task is
        // scripted.
        EXPECT_NE(std::u16string::npos, sent->getPayload().find(u"\"priority\":\"P3\""));
        // The bus wait is 30000 ms here, independent of the payload's requesttimeout.
        EXPECT_EQ(30000u, busRecord->timeouts[0]);
        EXPECT_TRUE(busRecord->destroyed);
    }
    EXPECT_TRUE(log.Contains(ETWLogging::LevelNormal,
                             u"Response Name received is zel.message.show.queued"));
}

// With no module host running nobody would take the show request: the track fails at once with
// a result of its own and sends nothing. A mark that cannot be opened tells nothing, so the
// request goes out as it would with a host; a bus that cannot be reached is said first.
TEST_F(AlertPathTest, TheModuleHostsMarkDecidesWhetherTheRequestIsSent) {
    // kNoHost comes back only for ERROR_FILE_NOT_FOUND; other open failures only warn, and with no
    // bus the mark is never opened, because the bus is taken first.
    const struct {
        const char* name;
        DWORD mark;
        bool withBus;
        DWORD result;
        std::u16string errorText;
        size_t requests;
    } cases[] = {
        {"a host runs", ERROR_SUCCESS, true, 0, u"", 1},
        {"no host runs", ERROR_FILE_NOT_FOUND, true, CAlertMgrMessagePath::kNoHost,
         u"No module host runs: none holds its running mark. Status Code: 1062", 0},
        {"the mark's lock timed out", ERROR_TIMEOUT, true, 0, u"", 1},
        {"the mark is another's", ERROR_ACCESS_DENIED, true, 0, u"", 1},
        {"no bus and no host", ERROR_FILE_NOT_FOUND, false, CAlertMgrMessagePath::kNoBus,
         u"MessageBusClient GetInstance is failed.. Status Code: 6", 0},
    };
    // Keeps the category check passing so the host mark is what decides each case.
    marl->policy = {{Item(u"context_scheduled_task"), {S_OK, u"1"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        busRecord = std::make_shared<BusRecord>();
        // A null bus makes the factory hand the path nothing, which ProcessMessage reports as
        // kNoBus.
        bus = c.withBus ? std::make_unique<ScriptedBus>(busRecord) : nullptr;
        if (bus) {
            Answer(u"zel.message.show.queued", u"Success");
        }
        hostMark = c.mark;
        hostMarkOpens = 0;
        std::u16string errorText;
        EXPECT_EQ(c.result, Path(u"/application_id:app1")->ProcessMessage(errorText));
        EXPECT_EQ(c.errorText, errorText);
        EXPECT_EQ(c.requests, busRecord->requests.size());
        // One open when a bus was obtained, none when the track stopped at the missing bus.
        EXPECT_EQ(c.withBus ? 1 : 0, hostMarkOpens);
        EXPECT_EQ(c.withBus, busRecord->destroyed);  // released before returning
        // Only codes other than success and not-found count as unknown; the warning gives the code
        // in decimal, 1460 or 5 here.
        const bool unknown = c.mark != ERROR_SUCCESS && c.mark != ERROR_FILE_NOT_FOUND;
        EXPECT_EQ(unknown,
                  log.Contains(ETWLogging::LevelWarning,
                               u"The module host's running mark could not be opened (" +
                                   std::u16string(c.mark == ERROR_TIMEOUT ? u"1460" : u"5") +
                                   u"); the show request is sent all the same"));
        log.Clear();
    }
    // A disabled category is refused before the mark is looked at.
    busRecord = std::make_shared<BusRecord>();
    bus = std::make_unique<ScriptedBus>(busRecord);
    hostMarkOpens = 0;
    // An empty policy map makes context_scheduled_task unreadable, so the category counts as
    // disabled.
    marl->policy = {};
    std::u16string errorText;
    EXPECT_EQ(CAlertMgrMessagePath::kCategoryDisabled,
              Path(u"/application_id:app1")->ProcessMessage(errorText));
    EXPECT_EQ(0, hostMarkOpens);
}

// Covers early exits: no bus gives 6, null params or client give 1388, and a client that fails to
// initialise gives 17; ProcessMessage appends ". Status Code: N", which is why the bus text ends
// in two periods.
TEST_F(AlertPathTest, MissingObjectsAndAnUninitialisedClient) {
    marl->policy = {{Item(u"context_scheduled_task"), {S_OK, u"1"}}};
    std::u16string errorText;
    // Passing a null bus straight to RequestSequencer fails with 6 and the bare text, without the
    // status suffix.
    EXPECT_EQ(6u, Path(u"/application_id:app1")->RequestSequencer(u"{}", nullptr, errorText));
    EXPECT_EQ(u"MessageBusClient GetInstance is failed.", errorText);

    // After reset the factory yields null, so ProcessMessage reaches the same failure through its
    // own bus request.
    bus.reset();  // the bus library cannot be bound
    errorText.clear();
    EXPECT_EQ(6u, Path(u"/application_id:app1")->ProcessMessage(errorText));
    EXPECT_EQ(u"MessageBusClient GetInstance is failed.. Status Code: 6", errorText);

    errorText.clear();
    // This three-argument form is built without a bus factory, analytics or host-mark opener, and
    // the member check still fails first on the null params.
    CAlertMgrMessagePath noParams(nullptr, marl, nullptr);
    EXPECT_EQ(1388u, noParams.ProcessMessage(errorText));
    EXPECT_EQ(u"Invalid message parama object. Status Code: 1388", errorText);
    errorText.clear();
    CAlertMgrMessagePath noClient(std::make_shared<Messaging::MessagingParams>(), nullptr, nullptr);
    EXPECT_EQ(1388u, noClient.ProcessMessage(errorText));
    EXPECT_EQ(u"Invalid MarlClient Object. Status Code: 1388", errorText);

    // An uninitialised client makes the path call its initialise, whose E_FAIL result becomes 17.
    marl->initialized = false;
    marl->initializeResult = E_FAIL;
    errorText.clear();
    EXPECT_EQ(17u, Path(u"/application_id:app1")->ProcessMessage(errorText));
    EXPECT_EQ(u"Failed to initialize the MarlClientAPI. Status Code: 17", errorText);
    // With initialise succeeding, ValidateMembers returns 0 even though the client started
    // uninitialised.
    marl->initializeResult = S_OK;  // initialised on demand
    EXPECT_EQ(0u, Path(u"/application_id:app1")->ValidateMembers(errorText));
}

// With a category name the path reads "message_categories.<category>.enabled", otherwise
// context_scheduled_task; an explicit "0" and an unreadable item both refuse, but only the
// unreadable one records a GetAttributeFromPolicyFailed event.
TEST_F(AlertPathTest, CategoryChecks) {
    const struct {
        const char* name;
        std::u16string line;
        std::map<std::u16string, FakeMarlClient::Answer> policy;
        bool enabled;
        std::u16string errorText;
        bool analytics;
    } cases[] = {
        {"enabled",
         u"/application_id:app1 /category_name:tips",
         {{Item(u"message_categories.tips.enabled"), {S_OK, u"1"}}},
         true,
         u"",
         false},
        {"disabled",
         u"/application_id:app1 /category_name:tips",
         {{Item(u"message_categories.tips.enabled"), {S_OK, u"0"}}},
         false,
         u"Category was turned off or not in Policy. Category: tips, application: app1.",
         false},
        {"unreadable",
         u"/application_id:app1 /category_name:tips",
         {},
         false,
         u"Category was turned off or not in Policy. Category: tips, application: app1.",
         true},
        {"scheduled task enabled",
         u"/application_id:app1",
         {{Item(u"context_scheduled_task"), {S_OK, u"1"}}},
         true,
         u"",
         false},
        {"scheduled task disabled",
         u"/application_id:app1",
         {{Item(u"context_scheduled_task"), {S_OK, u"0"}}},
         false,
         u"Scheduled task Category was turned off or not in Policy. Application: app1.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        marl->policy = c.policy;
        // Analytics and log are cleared per case so counts and log lines belong to this case
        // alone.
        analytics->Clear();
        log.Clear();
        std::u16string errorText;
        EXPECT_EQ(c.enabled, Path(c.line)->CheckCategoryEnabledForTask(errorText));
        EXPECT_EQ(c.errorText, errorText);
        EXPECT_EQ(c.analytics ? 1u : 0u,
                  analytics->ValuesOf("GetAttributeFromPolicyFailed").size());
        // A refusal is also logged at information level with " Halting Execution." after the error
        // text.
        if (!c.enabled) {
            EXPECT_TRUE(log.Contains(LevelInformation, c.errorText + u" Halting Execution."));
            // The whole track ends with 117 and the category text, without a request.
            errorText.clear();
            // Both disabled cases share one fixture bus and still expect 117 with no request, so
            // the category refusal comes before the bus is taken.
            EXPECT_EQ(117u, Path(c.line)->ProcessMessage(errorText));
            EXPECT_EQ(c.errorText, errorText);
            EXPECT_TRUE(busRecord->requests.empty());
        }
    }
}

// The analytics event for a failed category read carries a label naming the category and the
// failure, the client's last error text, and the read's HRESULT.
TEST_F(AlertPathTest, AnUnreadableCategoryReportsThePolicyFailure) {
    // Whatever the client reports as its last error is carried into the event's second value
    // unchanged.
    marl->lastError = u"platform said no";
    std::u16string errorText;
    EXPECT_FALSE(
        Path(u"/application_id:app1 /category_name:tips")->CheckCategoryEnabledForTask(errorText));
    // label, label1, result
    const auto failures = analytics->ValuesOf("GetAttributeFromPolicyFailed");
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(
        u"CheckCategoryEnabledForTask() of PolicyManager failed for category: tips, "
        u"failure is : Marl GetPolicyItem Failed",
        failures[0][0]);
    EXPECT_EQ(u"platform said no", failures[0][1]);
    // E_FAIL, the fixture's answer for a missing item, rendered as "80004005".
    EXPECT_EQ(u"80004005", failures[0][2]);  // lower-case hexadecimal without prefix
}

}  // namespace
