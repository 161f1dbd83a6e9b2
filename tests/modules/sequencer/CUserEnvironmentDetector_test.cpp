/*
 * Tests CUserEnvironmentDetector, which builds the environment word by asking bus peers one
 * question per state bit. ScriptedDetector replaces the bus client with ScriptedBuses, whose
 * answer hook looks up each request name in a script and records every name asked. A name missing
 * from the script gets no answer. DetectorTest fills the script with answers for an idle,
 * connected desktop. Each test then changes single entries and checks GetEnvironmentState,
 * isAMIdle or RequestStatus, together with the log and the count of exception reports. The first
 * test, outside the fixture, checks tracelog's bit table against the detector's bit constants.
 */
#include "modules/sequencer/environment/CUserEnvironmentDetector.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "framework/bus/MessageBusShimImpl.h"
#include "framework/testing/FakeMessageBus.h"
#include "framework/testing/FakeProcessSessionQuery.h"
#include "modules/sequencer/testing/SequencerFakes.h"
#include "../../../platform/tools/tracelog/EnvironmentMask.h"

namespace {

using Ostrand::testing::FakeMessageBus;

// tracelog names the bits of "Current environment is N" from its own table: it is the
// detector's, bit for bit, blocking bits and needed ones apart.
TEST(EnvironmentNamesTest, TracelogsTableIsTheDetectorsBits) {
    // Listed in the order tracelog's table must follow: the five blocking state bits first, then
    // network and the two idle bits.
    const struct {
        uint32_t bit;
        bool blocks;
    } detector[] = {
        {IUserEnvironmentDetector::kMetroMode, true},
        {IUserEnvironmentDetector::kLocked, true},
        {IUserEnvironmentDetector::kFullScreen, true},
        {IUserEnvironmentDetector::kScreenSaver, true},
        {IUserEnvironmentDetector::kRetailMode, true},
        {IUserEnvironmentDetector::kNetworkConnected, false},
        {IUserEnvironmentDetector::kAlertManagerIdle, false},
        {IUserEnvironmentDetector::kSequencerIdle, false},
    };
    // Sizes are compared first, so the indexed loop cannot read past the end of tracelog's table.
    ASSERT_EQ(std::size(tracelog::kEnvironmentBits), std::size(detector));
    uint32_t blocking = 0;
    for (size_t i = 0; i < std::size(detector); ++i) {
        EXPECT_EQ(tracelog::kEnvironmentBits[i].bit, detector[i].bit) << i;
        EXPECT_EQ(tracelog::kEnvironmentBits[i].blocks, detector[i].blocks) << i;
        blocking |= detector[i].blocks ? detector[i].bit : 0;
    }
    // The dispatch mask is exactly the blocking bits plus network connected. Neither idle bit
    // belongs to it.
    EXPECT_EQ(blocking | IUserEnvironmentDetector::kNetworkConnected,
              IUserEnvironmentDetector::kDispatchMask);
    // 536870914 is 0x20000002, locked plus network connected, named in table order.
    EXPECT_EQ(tracelog::EnvironmentNames(536870914), "screen locked, network connected");
    EXPECT_EQ(tracelog::EnvironmentNames(0), "none");
    // 0x100 has no entry in the table, so it is shown in hex after the named bits.
    EXPECT_EQ(tracelog::EnvironmentNames(0x20000100), "network connected, unknown bits 0x100");
}

// The reply name and payload a scripted peer sends back for one request name.
struct Answer {
    std::u16string name;
    std::u16string payload;
};

// A detector whose bus clients answer each request from the script while its caller waits
// (no answer: the reply clock runs the five seconds out at once).
class ScriptedDetector : public CUserEnvironmentDetector {
public:
    // Keyed by request name. Tests may change entries between calls, because the hook reads the
    // script at answer time.
    std::map<std::u16string, Answer> script;
    // When set, getMessageBusClient returns null, so every question fails before anything is sent.
    bool noClient = false;

    ScriptedDetector() {
        // Installed in the constructor, so every client made later answers from the current
        // script.
        buses_.answer = [this](const sequencertest::ScriptedBuses::Call& call)
            -> std::optional<sequencertest::BusAnswer> {
            const auto it = script.find(call.name);
            if (it == script.end()) {
                return std::nullopt;
            }
            return sequencertest::BusAnswer{it->second.name, it->second.payload};
        };
    }
    std::unique_ptr<Ostrand::MessageBus> getMessageBusClient() override {
        if (noClient) {
            return nullptr;
        }
        return buses_.MakeClient();
    }
    // The names asked for, in order, over every client made so far.
    std::vector<std::u16string> Asked() const { return buses_.RequestNames(); }

private:
    // Shared by every client this detector makes, so Asked covers all of them in request order.
    sequencertest::ScriptedBuses buses_;
};

class DetectorTest : public ::testing::Test {
protected:
    // Every monitor answers "idle desktop, connected".
    void AnswerIdleDesktop() {
        // The alert-manager payload "0" reads as idle, as TheAlertManagerQueueStatus shows.
        detector.script = {
            {u"SessionMonitor.Get.MetroMode.State", {u"SessionMonitor.MetroMode.Invisible", u""}},
            {u"SessionMonitor.Get.UserSession.State",
             {u"SessionMonitor.UserSession.Unlocked", u""}},
            {u"SessionMonitor.Get.FullScreenState", {u"SessionMonitor.FullScreen.NotRunning", u""}},
            {u"SessionMonitor.Get.ScreenSaver.State",
             {u"SessionMonitor.ScreenSaver.NotFound", u""}},
            {u"SystemMonitor.Get.RetailMode.Status", {u"SystemMonitor.RetailMode.Disabled", u""}},
            {u"SystemMonitor.Get.NetworkStatus", {u"SystemMonitor.NetworkStatus.Connected", u""}},
            {u"AlertManager.Queue.GetStatus", {u"AlertManager.Queue.GetStatus.Response", u"0"}},
            {u"zel.query.sequencer.state", {u"zel.sequencer.state.idle", u""}},
        };
    }
    size_t Reports() const { return reports.client->events.size(); }

    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
    ScriptedDetector detector;
};

TEST_F(DetectorTest, AnIdleDesktopAsksSixQuestionsInBitOrder) {
    AnswerIdleDesktop();
    // 0x2000001F asks the five state questions and the network question. All states answer clear,
    // so only the network bit 0x20000000 is set, and neither idle question is asked.
    EXPECT_EQ(detector.GetEnvironmentState(0x2000001F), 0x20000000u);
    EXPECT_EQ(detector.Asked(),
              (std::vector<std::u16string>{
                  u"SessionMonitor.Get.MetroMode.State", u"SessionMonitor.Get.UserSession.State",
                  u"SessionMonitor.Get.FullScreenState", u"SessionMonitor.Get.ScreenSaver.State",
                  u"SystemMonitor.Get.RetailMode.Status", u"SystemMonitor.Get.NetworkStatus"}));
    EXPECT_EQ(Reports(), 0u);
    // With every bit in the mask, both idle bits join network: 0x20000000 | 0x40000000 |
    // 0x80000000.
    EXPECT_EQ(detector.GetEnvironmentState(0xFFFFFFFF), 0xE0000000u);
}

TEST_F(DetectorTest, MasksWithoutKnownBitsAskNothing) {
    AnswerIdleDesktop();
    EXPECT_EQ(detector.GetEnvironmentState(0), 0u);
    // 0x100 is no known bit, so nothing is asked and nothing is set.
    EXPECT_EQ(detector.GetEnvironmentState(0x00000100), 0u);
    EXPECT_TRUE(detector.Asked().empty());
}

TEST_F(DetectorTest, EachStateFollowsItsReplyName) {
    // Each row holds the request whose answer is replaced, the reply name, the single bit asked
    // for, whether that bit should be set, and whether one exception report is expected.
    struct Case {
        std::u16string request;
        std::u16string reply;
        uint32_t bit;
        bool set;
        bool reported;
    } const cases[] = {
        {u"SessionMonitor.Get.MetroMode.State", u"SessionMonitor.MetroMode.Visible", 0x1, true,
         false},
        {u"SessionMonitor.Get.UserSession.State", u"SessionMonitor.UserSession.Locked", 0x2, true,
         false},
        {u"SessionMonitor.Get.FullScreenState", u"SessionMonitor.FullScreenApp.Running", 0x4, true,
         false},
        {u"SessionMonitor.Get.ScreenSaver.State", u"SessionMonitor.ScreenSaver.Found", 0x8, true,
         false},
        {u"SystemMonitor.Get.RetailMode.Status", u"SystemMonitor.RetailMode.Enabled", 0x10, true,
         false},
        {u"SystemMonitor.Get.NetworkStatus", u"SystemMonitor.NetworkStatus.Unknown", 0x20000000,
         false, false},
        {u"SystemMonitor.Get.NetworkStatus", u"SystemMonitor.NetworkStatus.Disconnected",
         0x20000000, false, false},
        {u"zel.query.sequencer.state", u"zel.sequencer.state.busy", 0x80000000, false, false},
        // A name that differs only in case is unexpected.
        {u"SessionMonitor.Get.UserSession.State", u"SessionMonitor.UserSession.locked", 0x2, false,
         true},
        {u"SystemMonitor.Get.NetworkStatus", u"", 0x20000000, false, true},
    };
    for (const Case& c : cases) {
        AnswerIdleDesktop();
        // Every row starts from the idle desktop and swaps one answer, so the bit depends only on
        // that reply.
        detector.script[c.request] = {c.reply, u""};
        reports.client->events.clear();
        // Only c.bit is in the mask, so the result is either that bit or 0. Unknown, disconnected
        // and busy clear their bit without a report, while an unexpected name clears it and is
        // reported.
        EXPECT_EQ(detector.GetEnvironmentState(c.bit), c.set ? c.bit : 0u)
            << std::string(c.reply.begin(), c.reply.end());
        EXPECT_EQ(Reports(), c.reported ? 1u : 0u) << std::string(c.reply.begin(), c.reply.end());
    }
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Unexpected response SessionMonitor.UserSession.locked from Keelbase "
                             u"when getting user lock mode"));
}

TEST_F(DetectorTest, TheAlertManagerQueueStatus) {
    struct Case {
        Answer answer;
        bool idle;
        bool reported;
    } const cases[] = {
        {{u"AlertManager.Queue.GetStatus.Response", u"0"}, true, false},
        {{u"AlertManager.Queue.GetStatus.Response", u"1"}, false, false},
        {{u"AlertManager.Queue.GetStatus.Response", u"2"}, false, true},
        {{u"AlertManager.Queue.Status", u"0"}, false, false},
    };
    for (const Case& c : cases) {
        // Payload "0" is idle. "1" is busy and not reported. "2" is unexpected and reported. A
        // reply under another name is not idle and not reported.
        detector.script[u"AlertManager.Queue.GetStatus"] = c.answer;
        reports.client->events.clear();
        EXPECT_EQ(detector.isAMIdle(), c.idle);
        EXPECT_EQ(Reports(), c.reported ? 1u : 0u);
    }
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Unexpected response AlertManager.Queue.GetStatus.Response 2 from "
                             u"alert manager when getting queue status."));
}

// A missing alert manager and a busy one both read as not idle; the trace says which it was,
// each cause in a line of its own, all at one level (information: a trace filtered to
// information and above shows each).
TEST_F(DetectorTest, AMissingAlertManagerAndABusyOneLeaveDifferentLines) {
    struct Case {
        std::optional<Answer> answer;  // none: no peer takes the request
        std::u16string line;
        DWORD level;
    } const cases[] = {
        {std::nullopt,
         u"Alert Manager did not answer the queue status request (status 0x8000000D): it is not "
         u"on the bus or not replying, so it is taken as not idle",
         ETWLogging::LevelInformation},
        {Answer{u"AlertManager.Queue.GetStatus.Response", u"1"},
         u"Alert Manager answered busy: an alert is shown or waiting to be dismissed",
         ETWLogging::LevelInformation},
        {Answer{u"AlertManager.Queue.Status", u"0"},
         u"Alert Manager answered the queue status request with AlertManager.Queue.Status, not "
         u"its status, so it is taken as not idle",
         ETWLogging::LevelInformation},
    };
    for (const Case& c : cases) {
        // Erased first, so a row without an answer leaves the request unanswered.
        detector.script.erase(u"AlertManager.Queue.GetStatus");
        if (c.answer) {
            detector.script[u"AlertManager.Queue.GetStatus"] = *c.answer;
        }
        log.Clear();
        EXPECT_FALSE(detector.isAMIdle());
        std::vector<std::u16string> said;
        for (const auto& record : log.Records()) {
            // rfind at position 0 tests the prefix, so only lines starting with "Alert Manager"
            // are collected.
            if (record.text.rfind(u"Alert Manager", 0) == 0) {
                said.push_back(record.text);
                EXPECT_EQ(record.level, c.level);
            }
        }
        // Exactly one such line for each cause.
        EXPECT_EQ(said, std::vector<std::u16string>{c.line});
    }
    // The idle answer says nothing of the kind.
    detector.script[u"AlertManager.Queue.GetStatus"] = {u"AlertManager.Queue.GetStatus.Response",
                                                        u"0"};
    log.Clear();
    EXPECT_TRUE(detector.isAMIdle());
    for (const auto& record : log.Records()) {
        EXPECT_NE(record.text.rfind(u"Alert Manager", 0), 0u);
    }
}

TEST_F(DetectorTest, AnUnansweredQuestionTimesOutAndClearsItsBit) {
    AnswerIdleDesktop();
    // With its answer removed, the user-session question goes unanswered.
    detector.script.erase(u"SessionMonitor.Get.UserSession.State");
    detector.script[u"SystemMonitor.Get.NetworkStatus"] = {u"SystemMonitor.NetworkStatus.Connected",
                                                           u""};
    std::u16string name;
    EXPECT_EQ(detector.RequestStatus(u"SessionMonitor.Get.UserSession.State", name),
              MODULE_STATUS_TIMEOUT);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"The reply failed with error code : 2 for message "
                             u"SessionMonitor.Get.UserSession.State"));
    // With mask 0x20000002, the lock question times out, so 0x2 stays clear and only the network
    // bit is set.
    EXPECT_EQ(detector.GetEnvironmentState(0x20000002), 0x20000000u);
}

TEST_F(DetectorTest, NoBusClientFailsEveryQuestion) {
    detector.noClient = true;
    std::u16string name;
    EXPECT_EQ(detector.RequestStatus(u"x", name), MODULE_STATUS_INVALID_HANDLE);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Error getting MessageBusClient interface"));
    // Without a client every question fails, so even the full mask yields 0.
    EXPECT_EQ(detector.GetEnvironmentState(0xFFFFFFFF), 0u);
}

}  // namespace
