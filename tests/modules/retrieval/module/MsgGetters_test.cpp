// The getter family: which getter a command line gets, how each blocks and unblocks
// environment-event runs through the last cadence status, and what each sends to the service.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/LogSink.h"
#include "foundation/HelperFunctions.h"
#include "modules/retrieval/getters/MsgGetters.h"
#include "modules/retrieval/module/RetrievalFakes.h"

namespace {

using namespace Quillon::ZEL;
using retrievaltest::GetterFixture;

// A line that fails to parse fails the test but still returns the parameters as far as parsing
// got, so later checks still run and report. On failure the line is shown in UTF-8.
Messaging::MessagingParams Params(const std::u16string& line) {
    Messaging::MessagingParams params;
    EXPECT_TRUE(params.ParseCmdLine(line)) << helper::ToUTF8(line);
    return params;
}

class GetterChoiceTest : public GetterFixture {};

// user_unlocked and internet_connected give the environment getter, even beside a product event. A
// value that differs only in case falls back to cadence. xpolicy_refreshy gives the cache getter,
// and so does context_change beside a product event. A product event alone gives the product
// getter, and a category or an unknown event gives cadence along with an error line.
TEST_F(GetterChoiceTest, FirstRuleThatHoldsWins) {
    const struct {
        const char16_t* line;
        const char16_t* name;  // GetName after a run with the line
        const char* kind;
    } cases[] = {
        {u"/application_id:a", u"Cadence", "cadence"},
        {u"/application_id:a /environment_event:user_unlocked", u"user_unlocked", "environment"},
        {u"/application_id:a /environment_event:internet_connected /product_event:p",
         u"internet_connected", "environment"},
        {u"/application_id:a /environment_event:Internet_Connected", u"Cadence", "cadence"},
        {u"/application_id:a /environment_event:xpolicy_refreshy", u"xpolicy_refreshy", "cache"},
        {u"/application_id:a /environment_event:context_change /product_event:p", u"context_change",
         "cache"},
        {u"/application_id:a /product_event:launch", u"launch", "product"},
        {u"/application_id:a /category_name:offers", u"Cadence", "cadence"},
        {u"/application_id:a /environment_event:other", u"Cadence", "cadence"},
    };
    for (const auto& c : cases) {
        const auto params = Params(c.line);
        const auto getter = GetGathwickInstance(params, parts);
        ASSERT_NE(nullptr, getter);
        // Each dynamic_cast is tried in turn, and "?" means none of the four types matched.
        const std::string kind = dynamic_cast<CCadenceMsgGetter*>(getter.get()) ? "cadence"
                                 : dynamic_cast<CEnvironmentMsgGetter*>(getter.get())
                                     ? "environment"
                                 : dynamic_cast<CCacheInvalidateMsgGetter*>(getter.get()) ? "cache"
                                 : dynamic_cast<CProductEventMsgGetter*>(getter.get()) ? "product"
                                                                                       : "?";
        EXPECT_EQ(c.kind, kind) << helper::ToUTF8(c.line);
        // The name is the trigger's once the run has the parameters.
        std::u16string error;
        // A stored false reads as a failed last cadence run, which environment getters need before
        // Initialize lets them go on (see EnvironmentRunIsRefusedUnlessTheLastCadenceFailed). The
        // return of Initialize is not checked here.
        cadence = false;
        getter->Initialize(u"a", marl, 0, 0, error);
        nextState = 5;  // no round passes: the name is all that is looked at
        getter->MakeGetMessageRequest(params);
        // Cadence getters report "Cadence"; the other three report the event's value exactly as
        // given on the line.
        EXPECT_EQ(c.name, getter->GetName()) << helper::ToUTF8(c.line);
    }
    // Over the cases that fall back to cadence, the fallback line is logged at error level at
    // least once.
    EXPECT_TRUE(logs.Contains(ETWLogging::LevelError,
                              u"Unexpected cmd line param. Proceeding as cadence msggetter"));
}

// A category run without an event is an ordinary cadence run: its line keeps the error level
// (the file log and trace are as they were) but is logged as an expected one, which standard
// error shows as no error and which never becomes the run's failure reason.
TEST_F(GetterChoiceTest, ACadenceRunWithACategoryLogsAnExpectedLine) {
    std::vector<std::pair<DWORD, bool>> seen;  // level, logged as expected
    // The previous hook is kept and put back right after the one call, with no assertion in
    // between that could skip the restore.
    const ETWLogging::LogSinkHook previous =
        ETWLogging::SetLogSinkHook([&seen](const ETWLogging::LogRecord& r) {
            if (r.text == u"Unexpected cmd line param. Proceeding as cadence msggetter") {
                // Whether expected-failure mode is on is read at the moment the line is logged,
                // not afterwards.
                seen.emplace_back(r.level, ETWLogging::ExpectedFailures::Active());
            }
        });
    GetGathwickInstance(Params(u"/application_id:a /category_name:offers"), parts);
    ETWLogging::SetLogSinkHook(previous);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(DWORD(ETWLogging::LevelError), seen[0].first);
    EXPECT_TRUE(seen[0].second);
    // Once the call returns, the mode is off again, so it covered that one line only.
    EXPECT_FALSE(ETWLogging::ExpectedFailures::Active());
}

class BlockingTest : public GetterFixture {};

// Block always writes true first. Unblock then writes the outcome for a cadence run (true after a
// result of 1, false after 0), and for any other getter it writes the value saved before the run.
// The third case traces this: the stored value is false, Block writes true, and Unblock writes
// false back, even though a fresh read would now give true.
TEST_F(BlockingTest, CadenceRunsStoreTheirOutcomeOthersRestoreTheSavedValue) {
    const struct {
        const char16_t* line;
        bool stored;  // before the run
        DWORD readResult;
        DWORD runResult;
        bool expected;  // stored after the run
    } cases[] = {
        {u"/application_id:a", true, 0, 0, false},
        {u"/application_id:a", false, 0, 1, true},
        {u"/application_id:a /product_event:p", false, 0, 1, false},
        {u"/application_id:a /product_event:p", true, 0, 0, true},
        {u"/application_id:a /environment_event:policy_refresh", false, 0, 1, false},
        // An unreadable status is saved as true.
        {u"/application_id:a /product_event:p", false, 1359, 0, true},
    };
    for (const auto& c : cases) {
        cadenceWrites.clear();
        // The fixture lives across the whole loop, so the stored status, the read result and the
        // write log are reset for each case.
        cadence = c.stored;
        cadenceReadResult = c.readResult;
        const auto getter = GetGathwickInstance(Params(c.line), parts);
        std::u16string error;
        ASSERT_EQ(0u, getter->Initialize(u"a", marl, 0, 0, error));
        EXPECT_EQ(0u, getter->BlockEnvironmentInvocation());
        EXPECT_TRUE(cadence) << "true while the run goes on";
        // The read is set back to succeed, so in the last case the true written at the end comes
        // from what was saved while the read failed.
        cadenceReadResult = 0;
        EXPECT_EQ(0u, getter->UnblockEnvironmentInvocation(c.runResult));
        // Each run makes exactly two writes: true at Block, then the final value.
        EXPECT_EQ((std::vector<bool>{true, c.expected}), cadenceWrites) << helper::ToUTF8(c.line);
    }
}

// The fake still records and stores the value while returning 1359, and both Block and Unblock
// hand that result back unchanged.
TEST_F(BlockingTest, WriteFailureIsReturned) {
    const auto getter = GetGathwickInstance(Params(u"/application_id:a"), parts);
    std::u16string error;
    ASSERT_EQ(0u, getter->Initialize(u"a", marl, 0, 0, error));
    cadenceWriteResult = 1359;
    EXPECT_EQ(1359u, getter->BlockEnvironmentInvocation());
    EXPECT_EQ(1359u, getter->UnblockEnvironmentInvocation(1));
}

// An environment run goes on only when the stored status is false and reads back; every other case
// returns 1223. Read results 30 and 13 are reported as a damaged record, and 1359 and 12 as
// unreadable. 1168 returns 1223 with an empty error text and only an information line.
TEST_F(BlockingTest, EnvironmentRunIsRefusedUnlessTheLastCadenceFailed) {
    const struct {
        bool stored;
        DWORD readResult;
        DWORD expected;
        const char16_t* error;
    } cases[] = {
        {true, 0, 1223,
         u"Last Cadence call status is success. So ignoring this environment instance."},
        {false, 0, 0, u""},
        // An unreadable status counts as success, but the refusal does not call it one, and
        // tells a damaged record from none: no record yet is no failure (nothing to report).
        {false, 30, 1223,
         u"Last Cadence call status record is damaged. So ignoring this environment instance."},
        {false, 13, 1223,
         u"Last Cadence call status record is damaged. So ignoring this environment instance."},
        {false, 1168, 1223, u""},
        {false, 1359, 1223,
         u"Last Cadence call status cannot be read. So ignoring this environment instance."},
        {false, 12, 1223,
         u"Last Cadence call status cannot be read. So ignoring this environment instance."},
    };
    for (const auto& c : cases) {
        cadence = c.stored;
        cadenceReadResult = c.readResult;
        const auto getter = GetGathwickInstance(
            Params(u"/application_id:a /environment_event:user_unlocked"), parts);
        std::u16string error;
        EXPECT_EQ(c.expected, getter->Initialize(u"a", marl, 3, 0, error));
        EXPECT_EQ(std::u16string(c.error), error);
        // The information line appears for read result 1168 and for no other case.
        EXPECT_EQ(logs.Contains(ETWLogging::LevelInformation,
                                u"No Last Cadence call status is recorded yet. So ignoring this "
                                u"environment instance."),
                  c.readResult == 1168);
        // The capture is cleared so the next case's check cannot see this case's line.
        logs.Clear();
    }
}

TEST_F(BlockingTest, NoMarlClientRefusesTheRun) {
    const auto getter = GetGathwickInstance(Params(u"/application_id:a"), parts);
    std::u16string error;
    // A null client is refused with 87, and the error text names the null pointer.
    EXPECT_EQ(87u, getter->Initialize(u"a", nullptr, 0, 0, error));
    EXPECT_EQ(u"pMarlClientAPI is NULL", error);
}

// The state that canRun sets decides whether the service is called. The cadence getter runs at 0
// and sends an empty state, but is held at 4. The product getter is held at 1. The policy_refresh
// getter runs at 4 and at 1, sending the state as decimal text, and is held at 5.
TEST_F(BlockingTest, EnvironmentStateGatesEachGetter) {
    const struct {
        const char16_t* line;
        INT32 state;
        DWORD runs;
        const char16_t* envState;  // sent to the service; nullptr: none
    } cases[] = {
        {u"/application_id:a", 0, 1, u""},
        {u"/application_id:a", 4, 0, nullptr},
        {u"/application_id:a /product_event:p", 1, 0, nullptr},
        {u"/application_id:a /environment_event:policy_refresh", 4, 1, u"4"},
        {u"/application_id:a /environment_event:policy_refresh", 1, 1, u"1"},
        {u"/application_id:a /environment_event:policy_refresh", 5, 0, nullptr},
    };
    for (const auto& c : cases) {
        service->calls.clear();
        // canRun copies nextState into state during the run, so this is the state the getter sees.
        nextState = c.state;
        const auto getter = GetGathwickInstance(Params(c.line), parts);
        std::u16string error;
        ASSERT_EQ(0u, getter->Initialize(u"a", marl, 0, 0, error));
        // The return value is compared with runs: 1 when the service was called, 0 when the run
        // was held.
        EXPECT_EQ(c.runs, getter->MakeGetMessageRequest(Params(c.line))) << helper::ToUTF8(c.line);
        if (c.envState == nullptr) {
            EXPECT_TRUE(service->calls.empty());
        } else {
            ASSERT_EQ(1u, service->calls.size());
            EXPECT_EQ(c.envState, service->calls[0].envState);
        }
    }
}

}  // namespace
