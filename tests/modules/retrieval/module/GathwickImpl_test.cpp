// The module object: the parameter, the run's early stops with their reports, and the unload
// request that ends every run.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "framework/ModuleStatus.h"
#include "framework/bus/MessageBusClient.h"
#include "framework/bus/MessageBusShimImpl.h"
#include "framework/testing/FakeMessageBus.h"
#include "modules/retrieval/module/GathwickImpl.h"
#include "modules/retrieval/module/RetrievalFakes.h"

namespace {

using namespace Quillon::ZEL;
using retrievaltest::GetterFixture;

// Module manager shim that only counts unload requests and reports each one as status 0, so a test
// can check that a single start asks for exactly one unload.
class CountingShim : public Ostrand::internal::ModuleManagerShim {
public:
    // Both base arguments are null; the overridden unload touches neither of them.
    CountingShim() : ModuleManagerShim(nullptr, nullptr) {}
    Ostrand::ModuleStatus unload(LPCWSTR) override {
        ++unloads;
        return 0;
    }
    int unloads = 0;
};

// A getter that records the calls start makes.
class RecordingGetter : public IMsgGetter {
public:
    // Each getter call that start drives appends its name here, so a whole expected sequence such
    // as Initialize, Block, Run, "Unblock 1" can be compared at once.
    std::vector<std::string> calls;
    DWORD initializeResult = 0;
    DWORD blockResult = 0;
    DWORD unblockResult = 0;
    // The retry fields start at 99 so a test can tell whether Initialize overwrote them with the
    // values start computed.
    DWORD retryCount = 99;
    DWORD retryDelay = 99;
    std::u16string appId;

    DWORD Initialize(const std::u16string& applicationId, std::shared_ptr<Ostrand::MarlClientAPI>,
                     DWORD count, DWORD delay, std::u16string& errorText) override {
        calls.push_back("Initialize");
        appId = applicationId;
        retryCount = count;
        retryDelay = delay;
        // Error text is set only on refusal; the "getter refuses" case expects exactly this text
        // as its report.
        if (initializeResult != 0) {
            errorText = u"getter refused";
        }
        return initializeResult;
    }
    DWORD BlockEnvironmentInvocation() override {
        calls.push_back("Block");
        return blockResult;
    }
    // Run always answers 1, and start hands that result to UnblockEnvironmentInvocation, which is
    // why every full run records "Unblock 1".
    DWORD MakeGetMessageRequest(const Messaging::MessagingParams&) override {
        calls.push_back("Run");
        return 1;
    }
    DWORD UnblockEnvironmentInvocation(DWORD result) override {
        calls.push_back("Unblock " + std::to_string(result));
        return unblockResult;
    }
    // The members below give fixed answers; the recorded sequence does not track them.
    DWORD SendUserEnvInfo() override { return 0; }
    DWORD CanRun(std::u16string&) override { return 1; }
    DWORD MakeZelWebRequest(const Messaging::MessagingParams&, eMsgRet&, std::u16string&,
                            std::u16string&, uint16_t&) override {
        return 0;
    }
    DWORD NotifyRouter(eMsgRet, std::u16string&, const std::u16string&) override { return 0; }
    DWORD UpdatesCadenceStatus() override { return 1; }
    DWORD IsUserEnvCheckSucceeded() override { return 1; }
    DWORD WaitForRetryAttempt() override { return 0; }
    DWORD GetEnvStateForQuery(std::u16string&) override { return 0; }
    std::u16string GetName() override { return u"Recording"; }
};

// Fixture that builds a GathwickImpl from parts whose factories all read fixture members, so each
// case tunes the members before calling Module.
class GathwickImplTest : public GetterFixture {
protected:
    // A module object on the routing bus, or on `client` when one is given.
    std::unique_ptr<GathwickImpl> Module(const Ostrand::ModuleSettings& settings,
                                         std::shared_ptr<Ostrand::MessageBus> client = nullptr) {
        GathwickParts moduleParts;
        // The lambdas capture this and read the members when called, so changes made after
        // Module() but before start still take effect.
        moduleParts.createMarlClient = [this] { return marl; };
        moduleParts.createPolicy = [this]() -> std::shared_ptr<Messaging::PolicyManager> {
            // A set modulePolicy wins even when it holds an empty pointer, which is how a test
            // simulates a policy object that could not be made.
            return modulePolicy ? *modulePolicy : policy;
        };
        moduleParts.createAnalytics = [this] { return analytics; };
        moduleParts.createGetter = [this](const Messaging::MessagingParams& params) {
            // Records the command line the module chose the getter for; with noGetter the factory
            // returns null.
            chosenFor = params.GetCmdLine();
            return noGetter ? nullptr : getter;
        };
        moduleParts.onUserEnvCheckMsg = [this](const Ostrand::Message& message) {
            handled.push_back(message.getPayload());
            return 0;
        };
        // The module hands over its check-subscription listener here; the tests call its subscribe
        // and unsubscribe directly.
        moduleParts.setStateListener = [this](UserEnvStateListener installed) {
            listener = std::move(installed);
        };
        auto module = std::make_unique<GathwickImpl>(moduleParts);
        // A new RoutingBus is made on each call, but it shares busRecord and busScript with the
        // fixture, so scripts and records persist across modules.
        bus = std::make_shared<retrievaltest::RoutingBus>(busRecord, busScript);
        // baseInitialize must return 0; a given client replaces the routing bus as the module's
        // bus.
        EXPECT_EQ(0u,
                  module->baseInitialize(u"Gathwick", u"", settings, shim, client ? client : bus));
        return module;
    }

    std::shared_ptr<CountingShim> shim = std::make_shared<CountingShim>();
    std::shared_ptr<retrievaltest::RoutingBus> bus;
    std::shared_ptr<RecordingGetter> getter = std::make_shared<RecordingGetter>();
    bool noGetter = false;
    // The module's policy object when set (empty: none); the scripted one otherwise.
    std::optional<std::shared_ptr<Messaging::PolicyManager>> modulePolicy;
    std::u16string chosenFor;
    std::vector<std::u16string> handled;
    // Filled during initialize; it is emptied when the module is destroyed.
    UserEnvStateListener listener;
};

// The check's answer as the bus delivers it: stamped with the sender's uid.
std::shared_ptr<Ostrand::Message> StateFrom(DWORD uid, const std::u16string& payload) {
    // Builds a Done message whose originatorExtra begins with the sender's uid, the field the
    // per-check subscription filters on; the tests check only that first word.
    auto message = Ostrand::Message::create(GathwickImpl::kUserEnvCheckDone, u"m", payload);
    const DWORD extra[3] = {uid, 77, 0};
    std::memcpy(message->getHeader().originatorExtra, extra, sizeof extra);
    return message;
}

// Only the exact key cmdLine_In is read ("cmdline_in" gives nothing); the value is split on
// commas, empty pieces are dropped, a repeat keeps its first position and spaces stay, so "z,a,,z,
// b" gives z, a, " b".
TEST_F(GathwickImplTest, ParameterPiecesKeepTheirFirstSeenOrder) {
    const struct {
        Ostrand::ModuleSettings settings;
        std::vector<std::u16string> expected;
    } cases[] = {
        {{{u"cmdLine_In", u"/application_id:a /mode:show"}}, {u"/application_id:a /mode:show"}},
        {{{u"cmdLine_In", u",,,"}}, {}},
        {{{u"cmdline_in", u"/application_id:a"}}, {}},
        {{{u"cmdLine_In", u"z,a,,z, b"}}, {u"z", u"a", u" b"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto module = Module(c.settings);
        EXPECT_EQ(0u, module->initialize());
        EXPECT_EQ(c.expected, module->Parameters());
    }
}

// initialize subscribes nothing module-wide: it installs the check's subscription, which takes
// the answer from the console user's connections alone for one check and ends with it.
TEST_F(GathwickImplTest, InitializeInstallsAPerCheckSubscriptionToTheConsoleUsersAnswer) {
    auto module = Module({});
    EXPECT_EQ(0u, module->initialize());
    // initialize alone leaves the bus with no subscriptions.
    EXPECT_TRUE(bus->subscribed.empty());
    ASSERT_TRUE(listener.subscribe && listener.unsubscribe);

    // Subscribing for uid 1001 adds one Done subscription; of the three answers only the one
    // stamped 1001 reaches onUserEnvCheckMsg, the 1002 and uid 0 answers are dropped.
    ASSERT_TRUE(listener.subscribe(1001));
    ASSERT_EQ((std::vector<std::u16string>{u"LoggedInUserEnvironmentCheck.Done"}), bus->subscribed);
    bus->handlers[0](StateFrom(1002, u"{\"other\":1}"));
    bus->handlers[0](StateFrom(0, u"{\"root\":1}"));
    bus->handlers[0](StateFrom(1001, u"{}"));
    EXPECT_EQ((std::vector<std::u16string>{u"{}"}), handled);
    listener.unsubscribe();
    EXPECT_EQ((std::vector<std::u16string>{u"LoggedInUserEnvironmentCheck.Done"}),
              bus->unsubscribed);

    // A failing bus status makes subscribe return false and log an error instead of throwing.
    bus->subscribeStatus = 0x80000002;
    EXPECT_FALSE(listener.subscribe(1001));
    EXPECT_TRUE(logs.Contains(ETWLogging::LevelError,
                              u"Failed to subscribe to User Environment State message."));
    // Destroying the module empties the installed listener, so a later subscribe cannot reach the
    // dead object.
    module.reset();
    EXPECT_FALSE(listener.subscribe) << "the destroyed module's subscription stays installed";
}

// The module manager destroys a module whose start failed without stopping it, and the bus
// client outlives the module object: the check's answer must not reach the destroyed object.
TEST_F(GathwickImplTest, NoHandlerOutlivesTheObjectAfterAFailedStart) {
    // A real MessageBusClient over the fake bus, so the fake itself counts subscriptions and
    // reports which handlers a delivery reached.
    Ostrand::testing::FakeMessageBus fake;
    auto client = std::make_shared<Ostrand::MessageBusClient>(
        std::make_shared<Ostrand::MessageBusShimImpl>(fake.handle(), fake.functions()));
    auto module = Module({}, client);
    ASSERT_EQ(0u, module->initialize());
    ASSERT_TRUE(listener.subscribe(0));  // the fake bus stamps uid 0
    fake.deliver(GathwickImpl::kUserEnvCheckDone, u"m", u"{\"before\":1}");
    EXPECT_EQ((std::vector<std::u16string>{u"{\"before\":1}"}), handled);
    // With no cmdLine_In setting start fails before any run, and the module is then destroyed
    // without stop.
    EXPECT_NE(0u, module->start());  // no parameters
    module.reset();
    // Destruction leaves the fake with no subscriptions: the second delivery reaches no handler
    // and handled keeps only the first payload.
    EXPECT_EQ(0u, fake.subscriptionCount());
    EXPECT_TRUE(fake.deliver(GathwickImpl::kUserEnvCheckDone, u"m", u"{}").empty());
    EXPECT_EQ(1u, handled.size());
}

// Whatever the outcome, start asks the shim for exactly one unload; early stops return
// MODULE_STATUS_UNSUCCESSFUL and skip the getter, while block or unblock failures still finish the
// run and return 0 with one report. When both fail ("unblock fails" has block 12 and unblock 1359)
// only the unblock error is reported.
TEST_F(GathwickImplTest, EveryRunEndsWithTheUnload) {
    const struct {
        const char* name;
        const char16_t* line;
        HRESULT marlInit;
        bool noGetter;
        DWORD initialize;
        DWORD block;
        DWORD unblock;
        Ostrand::ModuleStatus expected;
        const char16_t* report;  // nullptr: none
        std::vector<std::string> calls;
    } cases[] = {
        {"runs",
         u"/application_id:a",
         S_OK,
         false,
         0,
         0,
         0,
         0,
         nullptr,
         {"Initialize", "Block", "Run", "Unblock 1"}},
        {"no parameters",
         u",,",
         S_OK,
         false,
         0,
         0,
         0,
         MODULE_STATUS_UNSUCCESSFUL,
         u"No input parameters supplied. Halting Execution.",
         {}},
        {"unparsable",
         u"/mode:show",
         S_OK,
         false,
         0,
         0,
         0,
         MODULE_STATUS_UNSUCCESSFUL,
         u"Failed to parse module params.",
         {}},
        {"cleanup",
         u"/mode:cleanup",
         S_OK,
         false,
         0,
         0,
         0,
         MODULE_STATUS_UNSUCCESSFUL,
         u"Failed to parse module params.",
         {}},
        {"marl",
         u"/application_id:a",
         E_FAIL,
         false,
         0,
         0,
         0,
         MODULE_STATUS_UNSUCCESSFUL,
         u"Failed to initilize Marl Client object.",
         {}},
        {"no getter",
         u"/application_id:a",
         S_OK,
         true,
         0,
         0,
         0,
         MODULE_STATUS_UNSUCCESSFUL,
         u"Unable to get the suitable Message Getter instance",
         {}},
        {"getter refuses",
         u"/application_id:a",
         S_OK,
         false,
         1223,
         0,
         0,
         MODULE_STATUS_UNSUCCESSFUL,
         u"getter refused",
         {"Initialize"}},
        {"block fails",
         u"/application_id:a",
         S_OK,
         false,
         0,
         12,
         0,
         0,
         u"Unable to block the environment instance. Error code: 12",
         {"Initialize", "Block", "Run", "Unblock 1"}},
        {"unblock fails",
         u"/application_id:a",
         S_OK,
         false,
         0,
         12,
         1359,
         0,
         u"Unable to unblock the environment instance. Error code: 1359",
         {"Initialize", "Block", "Run", "Unblock 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so Reports counts only this case's reports.
        exceptions.client->events.clear();
        shim->unloads = 0;
        marl->initializeResult = c.marlInit;
        noGetter = c.noGetter;
        // A new getter per case keeps calls from building up across cases.
        getter = std::make_shared<RecordingGetter>();
        getter->initializeResult = c.initialize;
        getter->blockResult = c.block;
        getter->unblockResult = c.unblock;
        auto module = Module({{u"cmdLine_In", c.line}});
        ASSERT_EQ(0u, module->initialize());
        EXPECT_EQ(c.expected, module->start());
        EXPECT_EQ(1, shim->unloads);
        EXPECT_EQ(c.calls, getter->calls);
        // With a report expected, exactly one 12000008 entry and exactly one entry with the case's
        // text must appear.
        if (c.report == nullptr) {
            EXPECT_EQ(0u, Reports(u"12000008"));
        } else {
            EXPECT_EQ(1u, Reports(u"12000008"));
            EXPECT_EQ(1u, Reports(c.report));
        }
    }
}

// The analytics fields are joined with "|"; 80004005 is E_FAIL in hex, and a failed Marl start
// leaves the module with no telemetry reporter.
TEST_F(GathwickImplTest, MarlFailureSendsItsAnalyticsEvent) {
    marl->initializeResult = E_FAIL;
    auto module = Module({{u"cmdLine_In", u"/application_id:a"}});
    module->initialize();
    module->start();
    EXPECT_EQ(
        (std::vector<std::u16string>{
            u"MarlClientAPI Initialize failed on GathwickImpl::start()|Not available|80004005"}),
        analytics->Joined("MarlFailed"));
    EXPECT_FALSE(module->HasTelemetryReporter());
}

// Only a policy delay of 0 is raised to 1; other delays, up to 2147483647, and the retry count
// pass to the getter unchanged.
TEST_F(GathwickImplTest, APolicyRetryDelayOfZeroBecomesASecond) {
    // Else a refused fetch would be repeated at once, as often as the retry count allows.
    const struct { DWORD policy, getter; } cases[] = {{0, 1}, {1, 1}, {2147483647, 2147483647}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        policy->retries = 2147483647;
        policy->retryDelay = c.policy;
        getter = std::make_shared<RecordingGetter>();
        auto module = Module({{u"cmdLine_In", u"/application_id:app1 /product_event:p"}});
        module->initialize();
        EXPECT_EQ(0u, module->start());
        EXPECT_EQ(2147483647u, getter->retryCount);
        EXPECT_EQ(c.getter, getter->retryDelay);
    }
}

// Retry values come from the policy, from the policy's defaults when its items cannot be read, or
// are both 0 with one report when no policy object exists; in that last case the zero delay is not
// raised to 1 and start still returns 0.
TEST_F(GathwickImplTest, RetryValuesReachTheGetter) {
    using Ostrand::testing::MarlAnswer;
    const struct {
        const char* name;
        bool scripted;        // the scripted policy answers 3 and 45
        bool noPolicy;        // no policy object could be made
        MarlAnswer marlItem;  // what the service platform answers for a policy item
        DWORD count, delay;
        const char16_t* report;  // nullptr: none
    } cases[] = {
        {"read from policy", true, false, {}, 3, 45, nullptr},
        // The policy's defaults (10 retries, 300 s) stand when it cannot be read.
        {"items unreadable", false, false, {E_FAIL, nullptr}, 10, 300, nullptr},
        {"items failed with a text", false, false, {E_FAIL, u"7"}, 10, 300, nullptr},
        {"items empty", false, false, {S_OK, u""}, 10, 300, nullptr},
        {"no policy object", false, true, {}, 0, 0, u"Failed to get retry count. Not retrying..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exceptions.client->events.clear();
        policy->retries = 3;
        policy->retryDelay = 45;
        // Reset per case; noPolicy installs an empty pointer and an unscripted case a default
        // PolicyManager that reads its items through marl.
        modulePolicy.reset();
        if (c.noPolicy) {
            modulePolicy = std::shared_ptr<Messaging::PolicyManager>();
        } else if (!c.scripted) {
            modulePolicy = std::make_shared<Messaging::PolicyManager>();
        }
        // Sets what marl answers when a policy item is asked for.
        marl->missingItem = c.marlItem;
        getter = std::make_shared<RecordingGetter>();
        auto module = Module({{u"cmdLine_In", u"/application_id:app1 /product_event:p"}});
        module->initialize();
        EXPECT_EQ(0u, module->start());
        EXPECT_EQ(u"app1", getter->appId);
        EXPECT_EQ(c.count, getter->retryCount);
        EXPECT_EQ(c.delay, getter->retryDelay);
        // The getter factory receives the full command line, not just the parsed application id.
        EXPECT_EQ(u"/application_id:app1 /product_event:p", chosenFor);
        EXPECT_TRUE(module->HasTelemetryReporter());
        EXPECT_EQ(c.report == nullptr ? 0u : 1u, Reports(u"12000008"));
        if (c.report != nullptr) {
            EXPECT_EQ(1u, Reports(c.report));
        }
    }
}

}  // namespace
