/*
 * Tests FacilitatorImpl, which reads per-category policy items through the fixture's fake policy
 * client and fetches live messages through the fixture's fake HTTP layer. Each test scripts policy
 * entries or HTTP answers, then checks the returned value together with the logs, analytics events
 * and request paths it leaves behind. Category flags count as set only for the exact text "1". A
 * failed read returns false or 0, writes an error log and, for the flag getters, one analytics
 * event. Live-message and retrieve calls choose an endpoint by whether an event, a category or a
 * context is given, and refuse bad input before any request goes out.
 */
#include "messaging/facilitator/Facilitator.h"

#include <gtest/gtest.h>

#include "messaging/facilitator/FacilitatorImpl.h"
#include "messaging/product/ZelRegistry.h"
#include "messaging/webservice/HandlerFixture.h"
#include "messaging/webservice/UrlQuery.h"

namespace {

using webservicetest::FakeMarlClient;

// Item name for the "offers" category of app "app-1", the id the fixture's facilitator is built
// with; each flag appends its own suffix such as ".enabled".
constexpr char16_t kCategoryItem[] = u"policy_general_settings.app-1.message_categories.offers";
// Holds the JSON object of all categories that IsZELEnabled parses.
constexpr char16_t kCategoriesItem[] = u"policy_general_settings.app-1.message_categories";

class FacilitatorTest : public webservicetest::HandlerTest {
protected:
    // Shares the fixture's handler and analytics, so the tests can inspect the requests sent and
    // the events reported through this object.
    Messaging::FacilitatorImpl facilitator_{u"app-1", Messaging::PolicyManager::Create(), handler_,
                                            analytics_};

    // Scripts a successful read that returns value; an empty value still counts as a failed read
    // (see the ".controlled" case below).
    void SetItem(const std::u16string& name, const std::u16string& value) {
        marl_->policy[name] = {S_OK, value};
    }
    // Reads the most recent request, so the caller must have made one; the query is dropped and
    // only the path is compared.
    std::string SentPath() const {
        return webservicetest::ParseUrlQuery(helper::ToUTF8(http_->requests.back().path)).path;
    }
};

// Only the exact string "1" is true: "true", "yes", "0" and "1 " with a trailing blank are all
// false, for each of the three getters.
TEST_F(FacilitatorTest, CategoryFlagsAreSetOnlyByTheTextOne) {
    struct Case {
        const char16_t* suffix;
        // A pointer to member lets one loop drive all three getters with the same values.
        bool (Messaging::FacilitatorImpl::*check)(const std::u16string&);
    } checks[] = {
        {u".enabled", &Messaging::FacilitatorImpl::IsCategoryEnabled},
        {u".controlled", &Messaging::FacilitatorImpl::IsControlledByZel},
        {u".fallback", &Messaging::FacilitatorImpl::IsServerFallbackEnabled},
    };
    for (const auto& check : checks) {
        for (const auto& [value, expected] : std::vector<std::pair<std::u16string, bool>>{
                 {u"1", true}, {u"true", false}, {u"yes", false}, {u"0", false}, {u"1 ", false}}) {
            // Every value overwrites the same item, so the previous iteration's value cannot leak
            // into the next.
            SetItem(kCategoryItem + std::u16string(check.suffix), value);
            EXPECT_EQ((facilitator_.*check.check)(u"offers"), expected)
                << helper::ToUTF8(check.suffix) << " " << helper::ToUTF8(value);
        }
    }
    // A read that succeeds reports no analytics event, even when the flag comes out false.
    EXPECT_TRUE(analytics_->Events().empty());
}

TEST_F(FacilitatorTest, AnEmptyCategoryReadsNoPolicy) {
    // Clearing the read record makes the later check count only reads made by these calls; an
    // empty category is refused before any read.
    marl_->policyReads.clear();
    EXPECT_FALSE(facilitator_.IsServerFallbackEnabled(u""));
    EXPECT_FALSE(facilitator_.IsCategoryEnabled(u""));
    EXPECT_TRUE(marl_->policyReads.empty());
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError,
                              u"Empty category is passed. Unable to get policy value."));
}

TEST_F(FacilitatorTest, AFailedCategoryReadIsReported) {
    // No item is scripted, so the read fails and the getter falls back to false.
    EXPECT_FALSE(facilitator_.IsCategoryEnabled(u"offers"));
    ASSERT_EQ(analytics_->Events().size(), 1u);
    EXPECT_EQ(analytics_->Events()[0].name, "GetAttributeFromPolicyFailed");
    // The values are the context message, the client's error text and the failing result as eight
    // hex digits.
    EXPECT_EQ(analytics_->Events()[0].values,
              (std::vector<std::u16string>{u"IsCategoryEnabled() GetPolicySettings failure: Marl "
                                           u"GetPolicyItem Failed CategoryCode: offers",
                                           u"scripted error", u"80004005"}));
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError,
                              u"Failed to read zel_enabled_message_categories from the policy."));
    // Cleared so the negative check further down sees only what the second call logs.
    log_.Clear();
    // The read succeeds but returns nothing: the event says "empty result", its result value is
    // "0", and the category-read error log is not written.
    SetItem(kCategoryItem + std::u16string(u".controlled"), u"");
    EXPECT_FALSE(facilitator_.IsControlledByZel(u"offers"));
    ASSERT_EQ(analytics_->Events().size(), 2u);
    EXPECT_EQ(analytics_->Events()[1].values[0],
              u"IsControlledByZel() GetPolicySettings failure: Marl GetPolicyItem has empty result "
              u"CategoryCode: offers");
    EXPECT_EQ(analytics_->Events()[1].values[2], u"0");
    EXPECT_FALSE(log_.Contains(ETWLogging::LevelError,
                               u"Failed to read zel_enabled_message_categories from the policy."));
}

// Messaging counts as on when any category object has "enabled" equal to the string "1"; a number
// 1, a boolean true, a category that is a plain string, or an empty object does not count.
TEST_F(FacilitatorTest, MessagingIsOnWhenACategoryHasTheTextOne) {
    struct Case {
        std::u16string value;  // empty: the read fails
        bool expected;
        const char16_t* log;
    } cases[] = {
        {u"{\"a\":{\"enabled\":\"0\"},\"b\":{\"enabled\":\"1\"}}", true, nullptr},
        {u"{\"a\":{\"enabled\":1}}", false, nullptr},
        {u"{\"a\":\"1\",\"b\":{\"enabled\":true}}", false, nullptr},
        {u"{}", false, nullptr},
        {u"not json", false, u"Invalid Policy Responce Received: not json"},
        {u"[{\"enabled\":\"1\"}]", false, u"Invalid Policy Responce Received"},
        {u"", false, u"Failed to read Message Categories from the policy"},
    };
    for (const auto& c : cases) {
        // Cleared so that the empty case has no item at all and the read itself fails.
        marl_->policy.clear();
        if (!c.value.empty()) {
            SetItem(kCategoriesItem, c.value);
        }
        EXPECT_EQ(facilitator_.IsZELEnabled(), c.expected) << helper::ToUTF8(c.value);
        if (c.log != nullptr) {
            EXPECT_TRUE(log_.Contains(ETWLogging::LevelError, c.log)) << helper::ToUTF8(c.value);
        }
    }
}

// Only a leading decimal number is taken: "120s" gives 120, leading blanks are skipped, "-5" stays
// negative, and text, an out-of-range number or a non-ASCII character gives 0.
TEST_F(FacilitatorTest, TimeoutThresholdReadsALeadingNumber) {
    const std::u16string item = kCategoryItem + std::u16string(u".timeout_threshold");
    struct Case {
        std::u16string value;
        int32_t expected;
    } cases[] = {
        {u"120", 120}, {u"120s", 120},      {u"abc", 0},    {u"  42", 42},
        {u"-5", -5},   {u"99999999999", 0}, {u"\u0661", 0},
    };
    for (const auto& c : cases) {
        SetItem(item, c.value);
        EXPECT_EQ(facilitator_.GetTimeoutThreshold(u"offers"), c.expected)
            << helper::ToUTF8(c.value);
    }
    // With no item the getter returns 0 and logs an error naming the category.
    marl_->policy.clear();
    EXPECT_EQ(facilitator_.GetTimeoutThreshold(u"offers"), 0);
    EXPECT_TRUE(
        log_.Contains(ETWLogging::LevelError,
                      u"Failed to read timeout_threshold for offers category from the policy."));
}

// A category-only call goes to from-category, and an event call with key/value context goes to
// from-event. A 200 copies the body into message and a 204 empties it, both returning 2001. A
// failed connect returns 2051 and leaves message unchanged.
TEST_F(FacilitatorTest, LiveMessages) {
    Answer(200, u"x-zelcache: d\r\n", "{\"id\":\"m\"}");
    std::u16string message;
    EXPECT_EQ(facilitator_.GetLiveMessage(u"", u"offers", message), 2001u);
    EXPECT_EQ(message, u"{\"id\":\"m\"}");
    EXPECT_EQ(SentPath(), "/zel/v3/messages/from-category");

    Answer(204);
    message = u"before";
    EXPECT_EQ(facilitator_.GetLiveMessage(u"evt", u"", {{u"k", u"v"}}, message), 2001u);
    EXPECT_EQ(message, u"");
    EXPECT_EQ(SentPath(), "/zel/v3/messages/from-event");

    http_->connectError = ERROR_WINHTTP_CANNOT_CONNECT;
    message = u"before";
    EXPECT_EQ(facilitator_.GetLiveMessage(u"", u"offers", message), 2051u);
    EXPECT_EQ(message, u"before");
}

// Each refusal happens before any request: a disabled category gives 2051, an event code that
// could alter the parameter line gives 3201, and an empty app id gives 3301.
TEST_F(FacilitatorTest, LiveMessageRefusals) {
    const size_t sent = http_->requests.size();
    std::u16string message = u"before";
    SetItem(kCategoryItem + std::u16string(u".enabled"), u"0");
    EXPECT_EQ(facilitator_.GetLiveMessage(u"", u"offers", message), 2051u);
    // A value that would change the parameter line is refused before anything is asked.
    EXPECT_EQ(facilitator_.GetLiveMessage(u"e /mode:cleanup", u"", message), 3201u);
    // Built directly, so the empty id reaches GetLiveMessage instead of being rejected by
    // MakeFacilitator.
    Messaging::FacilitatorImpl noId(u"", Messaging::PolicyManager::Create(), handler_, analytics_);
    EXPECT_EQ(noId.GetLiveMessage(u"", u"offers", message), 3301u);
    EXPECT_EQ(message, u"before");
    EXPECT_EQ(http_->requests.size(), sent);
}

// A 404 makes RetrieveMessage return false and fills ErrorId in the info map. A Context goes to
// from-current-context, while a single event or a list of EventCodes goes to from-event.
TEST_F(FacilitatorTest, RetrieveFormsPassTheErrorInformationOn) {
    Answer(404);
    std::u16string content = u"before";
    Messaging::ErrorInfo info;
    EXPECT_FALSE(facilitator_.RetrieveMessage(u"evt", content, info));
    EXPECT_EQ(info.at(u"ErrorId"), u"22000404");
    EXPECT_EQ(SentPath(), "/zel/v3/messages/from-event");
    Answer(200, u"", "hi");
    EXPECT_TRUE(facilitator_.RetrieveMessage(Messaging::Context{{u"a", u"b"}}, content, info));
    EXPECT_EQ(content, u"hi");
    EXPECT_EQ(SentPath(), "/zel/v3/messages/from-current-context");
    EXPECT_TRUE(facilitator_.RetrieveMessage(Messaging::EventCodes{u"x", u"y"}, content, info));
    EXPECT_EQ(SentPath(), "/zel/v3/messages/from-event");
}

TEST_F(FacilitatorTest, RunnerPathFollowsTheInstallFolder) {
    std::u16string path = u"before";
    // Both lookups fail until the install folder value exists.
    EXPECT_FALSE(facilitator_.GetHobrinPath(path));
    EXPECT_FALSE(facilitator_.GetInstallDir(path));
    Ostrand::QnRegAPI registry;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    const std::u16string folder = u"C:\\ZEL";
    // The byte count includes the terminating null: "C:\ZEL" is 6 characters, so (6 + 1) * 2 = 14
    // bytes.
    ASSERT_EQ(RegSetValueExW(key, u"Install Dir", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(folder.c_str()),
                             static_cast<DWORD>((folder.size() + 1) * sizeof(char16_t))),
              0);
    RegCloseKey(key);
    EXPECT_TRUE(facilitator_.GetHobrinPath(path));
    // The runner path is the install folder with "\hobrin" appended.
    EXPECT_EQ(path, u"C:\\ZEL\\hobrin");
}

// An empty id returns nothing and is only logged. A failing client Initialize returns nothing and
// reports one analytics event. Once Initialize succeeds, the same parts build a facilitator.
TEST(MakeFacilitatorTest, RefusesAnEmptyIdAndAFailingPlatform) {
    ETWLogging::testing::LogCapture log;
    EXPECT_FALSE(Messaging::MakeFacilitator(u""));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Supplied app id is empty, messaging facilitator creation failed"));

    auto analytics = std::make_shared<webservicetest::RecordingAnalytics>();
    auto marl = std::make_shared<FakeMarlClient>();
    marl->initializeResult = REGDB_E_CLASSNOTREG;
    Messaging::FacilitatorParts parts;
    // The factories capture by reference and hand back the same objects each time, so the test
    // sees what MakeFacilitator does with them.
    parts.createMarlClient = [&] { return marl; };
    parts.createAnalytics = [&] { return analytics; };
    EXPECT_FALSE(Messaging::MakeFacilitator(u"app", parts));
    ASSERT_EQ(analytics->Events().size(), 1u);
    EXPECT_EQ(analytics->Events()[0].name, "MarlFailed");
    EXPECT_EQ(analytics->Events()[0].values,
              (std::vector<std::u16string>{u"MarlClientAPI Initialize failed on MakeFacilitator",
                                           u"scripted error", u"80040154"}));

    marl->initializeResult = S_OK;
    EXPECT_TRUE(Messaging::MakeFacilitator(u"app", parts));
}

}  // namespace
