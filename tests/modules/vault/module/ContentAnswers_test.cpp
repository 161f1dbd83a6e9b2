// The cache query and content answers, read from a real vault through the facade.
#include <chrono>
#include <thread>

#include "ModuleFixture.h"
#include "foundation/UtilityFunctions.h"
#include "support/NetManagerSim.h"
#include "support/ProgramRunner.h"

namespace {

using vaultmoduletest::ContentEvents;
using vaultmoduletest::FakeMessageBus;

std::u16string QueryPayload(const std::u16string& category = u"Tips",
                            const std::u16string& app = u"app") {
    return u"{\"caller\":\"viewer\",\"appid\":\"" + app +
           u"\",\"culture\":\"EN-us\",\"category\":\"" + category +
           u"\",\"eventtype\":\"Cadence\",\"productstate\":\"on\",\"productstatus\":\"OK\"}";
}

std::u16string ContentPayload(const std::u16string& viewer, const std::u16string& context,
                              const std::u16string& alertId = u"alert-1") {
    return u"{\"caller\":\"viewer\",\"appid\":\"app\",\"culture\":\"EN-us\",\"category\":\"Tips\","
           u"\"eventtype\":\"Cadence\",\"productstate\":\"on\",\"productstatus\":\"OK\","
           u"\"alertid\":\"" +
           alertId + u"\",\"viewertype\":\"" + viewer + u"\",\"contextinfo\":" + context + u"}";
}

using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;

// A contextinfo member (a JSON string) carrying these dynamic pairs; the texts need no escapes.
std::u16string DynamicContext(const Pairs& pairs) {
    std::u16string context = uR"("{\"dynamiccontent\":[)";
    for (const auto& [placeholder, value] : pairs) {
        context += (context.back() == u'[' ? u"" : u",") +
                   std::u16string(uR"({\"placeholder\":\")") + placeholder + uR"(\",\"value\":\")" +
                   value + uR"(\"})";
    }
    return context + u"]}\"";
}

// A doubling chain: #d00# stands for #d01# twice, #d01# for #d02# twice, ... (links pairs).
Pairs DoublingChain(int links) {
    auto name = [](int i) {
        return u"#d" + std::u16string(1, u'0' + i / 10) + std::u16string(1, u'0' + i % 10) + u"#";
    };
    Pairs pairs;
    for (int i = 0; i < links; ++i) {
        pairs.emplace_back(name(i), name(i + 1) + name(i + 1));
    }
    return pairs;
}

// count pairs: #p1000#, #p1001#, ... (which the content does not hold), then #name# for Ann.
Pairs PairsWithName(size_t count, size_t placeholderLength = 6, size_t valueLength = 1) {
    Pairs pairs;
    for (size_t i = 0; i + 1 < count; ++i) {
        std::u16string placeholder = u"#p" + helper::ToWString(std::to_string(1000 + i)) + u"#";
        placeholder.resize(std::max(placeholder.size(), placeholderLength), u'x');
        pairs.emplace_back(placeholder, std::u16string(valueLength, u'v'));
    }
    pairs.emplace_back(u"#name#", u"Ann");
    return pairs;
}

vaultfile::Description AnswerVault() {
    vaultfile::Description d;
    d.version = "v1";
    d.content = {
        {"en-us_cadence_tips", R"({"viewers":["A",1,"B"]})"},
        {"en-us_cadence_broken", "not json"},
        {"en-us_cadence_tips_toast_on_ok",
         "Hi {brand} #alert_id# #client_id# #cache_content_version# [#name#] <#context_info#>"}};
    d.resources = {{"{brand}", "X"}};
    return d;
}

class VaultContentAnswersTest : public vaultmoduletest::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        previousProbe_ = helper::SetConnectivityProbe([] { return 1; });
        Make("app.db", AnswerVault());
        module = Module(bus);
        ASSERT_EQ(module->initialize(), 0u);
        ASSERT_EQ(module->start(), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(module->stop(), 0u);
        helper::SetConnectivityProbe(previousProbe_);
        ModuleTest::TearDown();
    }

    std::u16string Ask(const std::u16string& name, const std::u16string& reply,
                       const std::u16string& payload, const Ostrand::MessageHeader* header) {
        bus.deliver(name, u"viewer", payload, header);
        return LastReply(bus, reply);
    }
    std::u16string Query(const std::u16string& payload) {
        return Ask(u"zel.message.query.cache", u"zel.message.cache", payload, &stranger);
    }
    std::u16string Content(const std::u16string& payload) {
        return Ask(u"zel.message.get.content", u"zel.message.content", payload, &stranger);
    }

    FakeMessageBus bus;
    std::unique_ptr<CVessoryModuleImpl> module;
    helper::ConnectivityProbe previousProbe_;
};

TEST_F(VaultContentAnswersTest, QueryCacheAnswersFromTheVaultAndPolicy) {
    // Read-only questions are answered to any sender.
    EXPECT_EQ(Query(QueryPayload()), u"{\"actioncode\":\"show\",\"viewers\":[\"A\"]}");
    EXPECT_TRUE(ContentEvents(*analytics).empty());

    // The stored list is not JSON: the bare "{}".
    EXPECT_EQ(Query(QueryPayload(u"Broken")), u"{}");

    // Requests that cannot be used: "show" without viewers.
    const std::u16string fallback = u"{\"actioncode\":\"show\",\"viewers\":[]}";
    std::u16string noStatus = QueryPayload();
    noStatus.replace(noStatus.find(u",\"productstatus\":\"OK\""), 21, u"");
    EXPECT_EQ(Query(noStatus), fallback);
    EXPECT_EQ(Query(u""), fallback);
    EXPECT_EQ(Query(u"[1"), fallback);
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError, u"onQueryCache - Unable to parse JSON payload"));
    EXPECT_TRUE(ContentEvents(*analytics).empty());

    // No vault for the application: the miss is counted with 4312.
    EXPECT_EQ(Query(QueryPayload(u"Tips", u"other")), fallback);
    auto events = ContentEvents(*analytics);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, u"not provided");
    EXPECT_EQ(events[0].source, u"viewer");
    EXPECT_EQ(events[0].guid, u"NA");
    EXPECT_EQ(events[0].result, u"4312");
    EXPECT_EQ(events[0].labels,
              (std::vector<std::u16string>{u"EN-us", u"Cadence", u"Tips", u"NA", u"on", u"OK"}));
}

TEST_F(VaultContentAnswersTest, PolicyDecidesTheActionWithoutCountingAMiss) {
    const std::u16string suppress = u"{\"actioncode\":\"suppress\",\"viewers\":[]}";
    const std::u16string show = u"{\"actioncode\":\"show\",\"viewers\":[]}";
    const struct {
        const char* name;
        bool zelEnabled, categoryEnabled, controlled;
        const char16_t* app;
        const std::u16string& reply;
    } cases[] = {
        {"controlled by messaging", true, true, true, u"app", suppress},
        // Without a vault for the application a viewer lookup would count a miss (4312).
        {"controlled by messaging never reads the vault", true, true, true, u"other", suppress},
        {"messaging off", false, true, false, u"app", show},
        {"category off", true, false, false, u"app", show},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        facilitator->zelEnabled = c.zelEnabled;
        facilitator->categoryEnabled = c.categoryEnabled;
        facilitator->controlled = c.controlled;
        EXPECT_EQ(Query(QueryPayload(u"Tips", c.app)), c.reply);
    }
    EXPECT_TRUE(ContentEvents(*analytics).empty());
}

TEST_F(VaultContentAnswersTest, GetContentCollatesTheViewersContent) {
    const std::u16string context =
        uR"("{\"dynamiccontent\":[{\"placeholder\":\"#name#\",\"value\":\"Ann\"},)"
        uR"({\"placeholder\":\"#name#\",\"value\":\"Bob\"}]}")";
    Quillon::JSONFormatter reply;
    ASSERT_TRUE(reply.Parse(Content(ContentPayload(u"Toast", context))));
    std::u16string sessionId, alertId, viewerType, content;
    ASSERT_TRUE(reply.GetString(u"sessionid", sessionId));
    ASSERT_TRUE(reply.GetString(u"alertid", alertId));
    ASSERT_TRUE(reply.GetString(u"viewertype", viewerType));
    ASSERT_TRUE(reply.GetString(u"content", content));
    EXPECT_EQ(sessionId.size(), 36u);
    EXPECT_EQ(alertId, u"alert-1");
    EXPECT_EQ(viewerType, u"Toast");
    EXPECT_EQ(content.substr(0, content.find(u'<')), u"Hi X alert-1 client-7 v1 [Ann] ");
    auto events = ContentEvents(*analytics);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, u"provided");
    EXPECT_EQ(events[0].guid, u"alert-1");
    EXPECT_EQ(events[0].labels,
              (std::vector<std::u16string>{u"EN-us", u"Cadence", u"Tips", u"Toast", u"on", u"OK"}));

    // A context that is not JSON fills no pairs; it is still served and carried as text.
    ASSERT_TRUE(reply.Parse(Content(ContentPayload(u"Toast", u"\"plain text\""))));
    ASSERT_TRUE(reply.GetString(u"content", content));
    EXPECT_EQ(content, u"Hi X alert-1 client-7 v1 [#name#] <plain text>");
}

TEST_F(VaultContentAnswersTest, ClientStateIsWhatTheMachinesNetworkSays) {
    // The real connectivity question, asked on the bus thread as the module answers: the
    // machine's network manager class over the NetworkManager simulator.
    ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_regsvr, {"/s", ZEL_PATH_OsClasses}));
    zeltest::MachineNetwork network(ZEL_PATH_zel_netmanager_sim, zeltest::MachineTest::root());
    ASSERT_TRUE(network.ready());
    helper::SetConnectivityProbe(nullptr);
    // The context text is filled before the client state, so it carries the placeholder here.
    const struct {
        const char* command;
        const char16_t* content;
    } cases[] = {{"connectivity full", u"Hi X alert-1 client-7 v1 [#name#] <state 1 here>"},
                 {"connectivity none", u"Hi X alert-1 client-7 v1 [#name#] <state 0 here>"},
                 {"connectivity limited", u"Hi X alert-1 client-7 v1 [#name#] <state 0 here>"},
                 {"hide", u"Hi X alert-1 client-7 v1 [#name#] <state -1 here>"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(network.Set(c.command));
        Quillon::JSONFormatter reply;
        ASSERT_TRUE(
            reply.Parse(Content(ContentPayload(u"Toast", u"\"state #client_state# here\""))));
        std::u16string content;
        ASSERT_TRUE(reply.GetString(u"content", content));
        EXPECT_EQ(content, c.content);
    }

    // A bus thread that already joined the multithreaded apartment gets the answer too.
    ASSERT_TRUE(network.Set("show"));
    ASSERT_TRUE(network.Set("connectivity full"));
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    Quillon::JSONFormatter reply;
    const bool parsed =
        reply.Parse(Content(ContentPayload(u"Toast", u"\"state #client_state# here\"")));
    CoUninitialize();
    ASSERT_TRUE(parsed);
    std::u16string content;
    ASSERT_TRUE(reply.GetString(u"content", content));
    EXPECT_EQ(content, u"Hi X alert-1 client-7 v1 [#name#] <state 1 here>");
}

TEST_F(VaultContentAnswersTest, GetContentWithoutAViewerOrRequestLooksNothingUp) {
    const std::u16string legacy =
        u"{\"sessionid\":\"\",\"alertid\":\"\",\"viewertype\":\"Legacy\",\"content\":\"\"}";
    EXPECT_EQ(Content(ContentPayload(u"", u"\"\"")), legacy);
    EXPECT_EQ(Content(u"not json"), legacy);
    EXPECT_EQ(Content(u""), legacy);
    EXPECT_TRUE(ContentEvents(*analytics).empty());
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"onGetContent - Error in parsing JSON request. Code: 13"));
}

TEST_F(VaultContentAnswersTest, DynamicContentPastItsBoundsOrTheCapIsAnsweredWithoutContent) {
    // A request past the bounds is refused as one that cannot be read ("Legacy", the vault not
    // asked, no miss counted); a collation past the cap is the vault's answer without content.
    const struct {
        const char* name;
        Pairs pairs;
        const char16_t* alertId;
        const char16_t* viewerType;  // of the reply
        const char16_t* logged;      // the reason the content is not served; null: it is
    } cases[] = {
        {"64 pairs", PairsWithName(64), u"alert-1", u"Toast", nullptr},
        {"65 pairs", PairsWithName(65), u"alert-1", u"Legacy",
         u"Refused dynamic content of 65 pairs; at most 64 are served"},
        {"a placeholder of 256", PairsWithName(2, 256), u"alert-1", u"Toast", nullptr},
        {"a placeholder of 257", PairsWithName(2, 257), u"alert-1", u"Legacy",
         u"Refused dynamic content with a placeholder of 257 or a value of 1 characters"},
        {"a value of 16384", PairsWithName(2, 6, 16384), u"alert-1", u"Toast", nullptr},
        {"a value of 16385", PairsWithName(2, 6, 16385), u"alert-1", u"Legacy",
         u"Refused dynamic content with a placeholder of 7 or a value of 16385 characters"},
        // Within the bounds, but the text doubles with each pair.
        {"24 chained pairs", DoublingChain(24), u"#d00#", u"Toast",
         // Doubling short names to the cap costs more work than the budget first.
         u"Content would cost more than 2097152 units of search work with the dynamic "
         u"placeholders; no content is served"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const size_t events = ContentEvents(*analytics).size();
        Quillon::JSONFormatter reply;
        ASSERT_TRUE(
            reply.Parse(Content(ContentPayload(u"Toast", DynamicContext(c.pairs), c.alertId))));
        std::u16string content, viewerType;
        ASSERT_TRUE(reply.GetString(u"content", content));
        ASSERT_TRUE(reply.GetString(u"viewertype", viewerType));
        EXPECT_EQ(viewerType, c.viewerType);
        const auto counted = ContentEvents(*analytics);
        if (c.logged == nullptr) {
            EXPECT_EQ(content.substr(0, content.find(u'<')), u"Hi X alert-1 client-7 v1 [Ann] ");
            continue;
        }
        EXPECT_EQ(content, u"");
        EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.logged));
        if (viewerType == u"Legacy") {
            EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                                     u"onGetContent - Error in parsing JSON request. Code: 13"));
            EXPECT_EQ(counted.size(), events);
        } else {
            ASSERT_EQ(counted.size(), events + 1);
            EXPECT_EQ(counted.back().name, u"not provided");
            EXPECT_EQ(counted.back().guid, c.alertId);
        }
    }
}

// Holds the first policy question of a content answer (asked with the vault leased) until the
// test lets it go on.
class HoldingFacilitator : public vaultmoduletest::PolicyFacilitator {
public:
    bool IsZELEnabled() override {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
        return PolicyFacilitator::IsZELEnabled();
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

TEST_F(VaultContentAnswersTest, AStopWhileABigAnswerRunsReturnsPromptly) {
    auto holding = std::make_shared<HoldingFacilitator>();
    facilitator = holding;
    std::thread answer([&] {
        bus.deliver(u"zel.message.get.content", u"viewer",
                    ContentPayload(u"Toast", DynamicContext(DoublingChain(24)), u"#d00#"),
                    &stranger);
    });
    const bool entered = holding->WaitEntered();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(module->stop(), 0u);
    holding->Release();
    // What the host waits for before it unloads the module: the answer on its bus thread.
    answer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_TRUE(entered);
    Quillon::JSONFormatter reply;
    ASSERT_TRUE(reply.Parse(LastReply(bus, u"zel.message.content")));
    std::u16string content;
    ASSERT_TRUE(reply.GetString(u"content", content));
    EXPECT_EQ(content, u"");
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Content would cost more than 2097152"));
}

// Texts of a request that are not UTF-16 (here every dynamic pair's, each holding an unpaired
// surrogate) are taken as empty and reported once for the request, not once a text.
TEST_F(VaultContentAnswersTest, TextsThatDoNotConvertAreReportedOnceARequest) {
    const std::u16string unpaired(1, char16_t{0xD800});
    Pairs pairs;
    for (int i = 0; i < 64; ++i) {
        const std::u16string number = helper::ToWString(std::to_string(i));
        pairs.emplace_back(u"#p" + number + unpaired + u"#", u"v" + number + unpaired);
    }
    const size_t before = reports.client->events.size();
    Quillon::JSONFormatter reply;
    ASSERT_TRUE(reply.Parse(Content(ContentPayload(u"Toast", DynamicContext(pairs)))));
    std::u16string content;
    ASSERT_TRUE(reply.GetString(u"content", content));
    EXPECT_EQ(content.substr(0, content.find(u'<')), u"Hi X alert-1 client-7 v1 [#name#] ");
    // The pairs' 128 texts and the contextinfo that carries them.
    ASSERT_EQ(reports.client->events.size() - before, 1u);
    EXPECT_NE(reports.client->events.back().find(
                  u"Failed to convert 129 texts of the content request; taken as empty"),
              std::u16string::npos)
        << helper::ToUTF8(reports.client->events.back());
}

TEST_F(VaultContentAnswersTest, AMissedOrDisabledContentIsCountedOnlyWhenMissed) {
    Quillon::JSONFormatter reply;
    std::u16string content;
    // No template for this viewer: counted as not provided with the reader's result.
    ASSERT_TRUE(reply.Parse(Content(ContentPayload(u"Banner", u"\"\""))));
    ASSERT_TRUE(reply.GetString(u"content", content));
    EXPECT_EQ(content, u"");
    auto events = ContentEvents(*analytics);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, u"not provided");
    EXPECT_EQ(events[0].guid, u"alert-1");

    facilitator->categoryEnabled = false;
    ASSERT_TRUE(reply.Parse(Content(ContentPayload(u"Toast", u"\"\""))));
    ASSERT_TRUE(reply.GetString(u"content", content));
    EXPECT_EQ(content, u"");
    EXPECT_EQ(ContentEvents(*analytics).size(), 1u);
}

}  // namespace
