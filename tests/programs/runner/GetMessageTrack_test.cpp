#include "programs/runner/GetMessageTrack.h"

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "platformclient/testing/FakeMarlClient.h"

namespace {

using ETWLogging::LevelNormal;
using Ostrand::testing::FakeMarlClient;
using Quillon::ZEL::CGetMessageTrack;

constexpr char16_t kTrackItem[] = u"policy_general_settings.app1.track";

TEST(GetMessageTrackTest, OnlyTheExactNameChoosesTheAlertManager) {
    const struct {
        FakeMarlClient::Answer answer;
        DWORD track;
        const char16_t* logged;
    } cases[] = {
        {{S_OK, u"alertmanager"}, 1, u"The returned track is alertmanager"},
        {{S_OK, u"AlertManager"}, 0, u"The returned track is AlertManager"},
        {{S_OK, u"legacy"}, 0, u"The returned track is legacy"},
        {{S_OK, u"alertmanager "}, 0, u"The returned track is alertmanager "},
    };
    for (const auto& c : cases) {
        ETWLogging::testing::LogCapture log;
        auto marl = std::make_shared<FakeMarlClient>();
        marl->policy = {{kTrackItem, c.answer}};
        EXPECT_EQ(c.track, CGetMessageTrack().RetrieveMsgTrackFromPolicy(u"app1", marl));
        EXPECT_TRUE(log.Contains(LevelNormal, c.logged));
        EXPECT_FALSE(log.Contains(LevelNormal, u"Defaulting to legacy"));
    }
}

TEST(GetMessageTrackTest, AnUnreadableTrackDefaultsToLegacy) {
    for (const FakeMarlClient::Answer& answer :
         {FakeMarlClient::Answer{E_FAIL, u"alertmanager"}, FakeMarlClient::Answer{S_OK, u""},
          FakeMarlClient::Answer{S_OK, nullptr}}) {
        ETWLogging::testing::LogCapture log;
        auto marl = std::make_shared<FakeMarlClient>();
        marl->policy = {{kTrackItem, answer}};
        EXPECT_EQ(0u, CGetMessageTrack().RetrieveMsgTrackFromPolicy(u"app1", marl));
        const auto records = log.Records();
        const auto at = [&](const char16_t* text) {
            for (size_t i = 0; i < records.size(); ++i) {
                if (records[i].level == LevelNormal &&
                    records[i].text.find(text) != std::u16string::npos) {
                    return static_cast<int>(i);
                }
            }
            return -1;
        };
        const int defaulted = at(u"GetMessageTrack returned error. Defaulting to legacy.");
        const int returned = at(u"The returned track is legacy");
        EXPECT_GE(defaulted, 0);
        EXPECT_GT(returned, defaulted);
    }
}

TEST(GetMessageTrackTest, AClientThatCannotStartGivesLegacyWithoutPolicy) {
    ETWLogging::testing::LogCapture log;
    auto marl = std::make_shared<FakeMarlClient>();
    marl->initialized = false;
    marl->initializeResult = E_FAIL;
    marl->policy = {{kTrackItem, {S_OK, u"alertmanager"}}};
    EXPECT_EQ(0u, CGetMessageTrack().RetrieveMsgTrackFromPolicy(u"app1", marl));
    EXPECT_TRUE(marl->policyReads.empty());
    EXPECT_TRUE(log.Contains(LevelNormal, u"The returned track is "));

    marl->initializeResult = S_OK;  // initialised here when it is not yet
    EXPECT_EQ(1u, CGetMessageTrack().RetrieveMsgTrackFromPolicy(u"app1", marl));
}

}  // namespace
