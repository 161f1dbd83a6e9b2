// The about, category-status and live-message answers.
#include "ModuleFixture.h"

namespace {

using vaultmoduletest::FakeMessageBus;

class VaultShimAnswersTest : public vaultmoduletest::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // The module is initialized but not started; these answers need no start.
        module = Module(bus);
        ASSERT_EQ(module->initialize(), 0u);
    }

    // The reply name and payload to one request; empty name when none was sent.
    std::pair<std::u16string, std::u16string> Ask(const std::u16string& name,
                                                  const std::u16string& payload,
                                                  const Ostrand::MessageHeader* header) {
        // A delivery that sends no reply leaves the count unchanged, and an empty pair is
        // returned; more than one new reply fails the check below.
        const size_t before = Replies(bus).size();
        bus.deliver(name, u"ui", payload, header);
        const auto replies = Replies(bus);
        if (replies.size() == before) {
            return {};
        }
        EXPECT_EQ(replies.size(), before + 1);
        return replies.back();
    }

    FakeMessageBus bus;
    std::unique_ptr<CVessoryModuleImpl> module;
};

using Answer = std::pair<std::u16string, std::u16string>;

TEST_F(VaultShimAnswersTest, AboutAnswersAnyPayloadWithTheInstallFolderAndVersion) {
    const std::u16string folder = helper::ToWString(install_.string());
    for (const char16_t* payload : {u"", u"anything"}) {
        // The payload is not read: both the empty and the arbitrary payload get the same folder
        // and version.
        EXPECT_EQ(Ask(u"zel.sdk.get.about", payload, &stranger),
                  Answer(u"zel.sdk.about.succeeded",
                         u"{\"install_dir\":\"" + folder + u"\",\"version\":\"0.0\"}"));
    }
    Ostrand::QnRegAPI registry;
    // An empty install folder counts as none.
    EXPECT_EQ(registry.RegWriteValue(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\",
                                     u"Install Dir", REG_SZ, u"", sizeof(char16_t), 0),
              0);
    EXPECT_EQ(Ask(u"zel.sdk.get.about", u"", &stranger), Answer(u"zel.sdk.about.failed", u"3101"));
}

TEST_F(VaultShimAnswersTest, CategoryStatusReadsPolicyOrNamesTheMissingPart) {
    // The reply gives the policy flags as the strings "0" and "1", while the timeout stays a
    // number, -5 here.
    facilitator->zelEnabled = false;
    facilitator->controlled = true;
    facilitator->timeout = -5;
    const struct {
        const char16_t* payload;
        Answer answer;
    } cases[] = {
        {u"{\"appid\":\"app\",\"category\":\"Tips\"}",
         {u"zel.category.status.succeeded",
          u"{\"zel_enabled\":\"0\",\"category_enabled\":\"1\",\"controlled\":\"1\","
          u"\"timeout\":-5}"}},
        {u"{\"appid\":\"app\"}", {u"zel.category.status.failed", u"3201"}},
        {u"{\"appid\":\"app\",\"category\":\"\"}", {u"zel.category.status.failed", u"3201"}},
        {u"{\"category\":\"Tips\"}", {u"zel.category.status.failed", u"2011"}},
        {u"{\"appid\":7,\"category\":\"Tips\"}", {u"zel.category.status.failed", u"2011"}},
        {u"{oops", {u"zel.category.status.failed", u"3204"}},
        {u"", {}},
    };
    // A missing or empty category gives 3201, a missing or non-string appid gives 2011, a payload
    // that is not JSON gives 3204, and an empty payload gets no reply but an error log.
    for (const auto& c : cases) {
        EXPECT_EQ(Ask(u"zel.category.get.status", c.payload, &stranger), c.answer)
            << helper::ToUTF8(c.payload);
    }
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError, u"onZELCategoryStatus request payload is empty"));

    VessoryModuleParts parts = Parts();
    // A facilitator factory that gives null makes a well-formed request fail with 3310.
    parts.makeFacilitator = [](const std::u16string&) { return nullptr; };
    FakeMessageBus otherBus;
    auto noFacilitator = Module(otherBus, std::move(parts));
    ASSERT_EQ(noFacilitator->initialize(), 0u);
    otherBus.deliver(u"zel.category.get.status", u"ui", u"{\"appid\":\"app\",\"category\":\"T\"}",
                     &stranger);
    EXPECT_EQ(LastReply(otherBus, u"zel.category.status.failed"), u"3310");
}

TEST_F(VaultShimAnswersTest, LiveMessageBuildsItsParametersAndRewritesTheAnswer) {
    facilitator->liveAnswer = u"{ \"id\" : \"m1\" }";
    // Whitespace is dropped from the facilitator's answer in the reply; without event or category,
    // both are passed on empty, and the context holds only app_id.
    EXPECT_EQ(Ask(u"zel.message.get.live", u"{\"appid\":\"app\"}", &root),
              Answer(u"zel.message.live.succeeded", u"{\"id\":\"m1\"}"));
    EXPECT_EQ(facilitator->liveEvent, u"");
    EXPECT_EQ(facilitator->liveCategory, u"");
    EXPECT_EQ(facilitator->liveContext, (Messaging::Context{{u"app_id", u"app"}}));

    // A context's strings become parameters; its app_id replaces the request's.
    Ask(u"zel.message.get.live",
        u"{\"appid\":\"app\",\"event\":\"e\",\"category\":\"c\",\"context\":{\"app_id\":\"ctx\","
        u"\"lang\":\"de\",\"n\":5,\"empty\":\"\"}}",
        &root);
    EXPECT_EQ(facilitator->liveEvent, u"e");
    EXPECT_EQ(facilitator->liveCategory, u"c");
    // Only non-empty string members are kept: n (a number) and empty are dropped, and the
    // context's app_id "ctx" replaces the request's "app".
    EXPECT_EQ(facilitator->liveContext,
              (Messaging::Context{{u"app_id", u"ctx"}, {u"lang", u"de"}}));

    const struct {
        uint32_t result;
        const char16_t* answer;
        Answer reply;
    } outcomes[] = {
        {2001, u"", {u"zel.message.live.succeeded", u""}},
        {2001, u"<html>", {u"zel.message.live.failed", u"2061"}},
        {2051, u"", {u"zel.message.live.failed", u"2051"}},
    };
    // Result 2001 with an empty answer succeeds with an empty payload; 2001 with an answer that is
    // not JSON fails with 2061; result 2051 is passed on as the failure code.
    for (const auto& o : outcomes) {
        facilitator->liveResult = o.result;
        facilitator->liveAnswer = o.answer;
        EXPECT_EQ(Ask(u"zel.message.get.live", u"{\"appid\":\"app\"}", &root), o.reply);
    }
    EXPECT_EQ(Ask(u"zel.message.get.live", u"{\"category\":\"c\"}", &root),
              Answer(u"zel.message.live.failed", u"2011"));
    EXPECT_EQ(Ask(u"zel.message.get.live", u"", &root), Answer());
}

TEST_F(VaultShimAnswersTest, LiveMessageServesOnlyTrustedOrConsoleSenders) {
    facilitator->liveAnswer = u"{\"id\":\"m1\"}";
    const Ostrand::MessageHeader consoleUser = vaultmoduletest::Stamped(4242, 777, 3);
    const Ostrand::MessageHeader unstamped = Ostrand::makeMessageHeaderTemplate();
    consoleSession = 3;
    // The stamp's last value matches consoleSession (3), so the request is served; after
    // consoleSession becomes 4, the same header is refused with 5, as are the stranger and a
    // header with no stamp.
    EXPECT_EQ(Ask(u"zel.message.get.live", u"{\"appid\":\"app\"}", &consoleUser),
              Answer(u"zel.message.live.succeeded", u"{\"id\":\"m1\"}"));
    consoleSession = 4;
    EXPECT_EQ(Ask(u"zel.message.get.live", u"{\"appid\":\"app\"}", &consoleUser),
              Answer(u"zel.message.live.failed", u"5"));
    EXPECT_EQ(Ask(u"zel.message.get.live", u"{\"appid\":\"app\"}", &stranger),
              Answer(u"zel.message.live.failed", u"5"));
    EXPECT_EQ(Ask(u"zel.message.get.live", u"{\"appid\":\"app\"}", &unstamped),
              Answer(u"zel.message.live.failed", u"5"));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Refused zel.message.get.live from uid 4242 pid 777"));
}

TEST_F(VaultShimAnswersTest, TheIntegrityCheckIsNeverAnswered) {
    for (const char16_t* payload : {u"", u"junk", u"{\"appid\":\"app\"}"}) {
        // No payload, whether empty, malformed or valid, gets a reply to this name.
        EXPECT_EQ(Ask(u"Messaging.Check.Cache.Integrity", payload, &root), Answer());
    }
}

}  // namespace
