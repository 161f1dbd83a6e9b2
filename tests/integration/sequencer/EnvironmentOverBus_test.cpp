// The environment detector and monitor on a real bus, with the platform peers simulator as the
// session monitor, system monitor and alert manager: questions asked in bit order and read from
// the answers, unexpected answers, a component that is switched off or runs as another user, and
// the notifications that wake the dispatch thread.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/time/testing/FakeClock.h"
#include "framework/bus/MessageBusClient.h"
#include "framework/bus/MessageBusLib.h"
#include "integration/bus/test/BusClientFixture.h"
#include "modules/sequencer/environment/CUserEnvironmentDetector.h"
#include "modules/sequencer/environment/CUserEnvironmentMonitor.h"
#include "support/PeersSim.h"

namespace {

using namespace std::chrono_literals;
using zeltest::PeerRecord;
using zeltest::PeersSim;

// The detector with bus clients of the real bus whose replies wait on a bounded clock.
class BusDetector : public CUserEnvironmentDetector {
public:
    // How far the fake clock moves on each reply wait. Tests that expect unanswered questions
    // lower it to 300 ms, so their timeouts pass quickly.
    std::chrono::milliseconds limit = 20s;

    std::unique_ptr<Ostrand::MessageBus> getMessageBusClient() override {
        try {
            // Replies are waited for in real time, but at most `limit`: a question nobody
            // answers then ends with the clock showing its whole timeout passed, instead of
            // after five real seconds.
            auto clock = std::make_shared<Ambertide::testing::FakeClock>(1000);
            clock->AdvanceOnWait(limit);
            return std::make_unique<Ostrand::MessageBusClient>(
                std::make_shared<Ostrand::MessageBusLib>(), nullptr, clock);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
};

// The dispatch event, recording every signal.
class RecordingEvent : public IWaitableEvent {
public:
    bool Init() override { return true; }
    // Wait returns at once; tests block on WaitForSignals instead.
    void Wait(DWORD) override {}
    std::u16string GetEventName() override {
        std::lock_guard lock(mutex_);
        return signals_.empty() ? std::u16string() : signals_.back();
    }
    void Signal(const std::u16string& name) override {
        {
            std::lock_guard lock(mutex_);
            signals_.push_back(name);
        }
        // Notified after the lock is released, so a woken WaitForSignals can take the mutex
        // straight away.
        changed_.notify_all();
    }
    bool WaitForSignals(size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate form rechecks after spurious wakeups. It returns false if fewer than
        // `count` signals arrived within 20 seconds.
        return changed_.wait_for(lock, 20s, [&] { return signals_.size() >= count; });
    }
    std::vector<std::u16string> Signals() {
        std::lock_guard lock(mutex_);
        return signals_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::u16string> signals_;
};

// The mask passed to every GetEnvironmentState call; every expected state below lies within it.
constexpr uint32_t kDesktopMask = 0x2000001F;

class EnvironmentOverBusTest : public bustest::BusClientIntegrationTest {
protected:
    // The simulator may run as another user.
    std::vector<std::string> DaemonArguments() const override { return {"--user", "nobody"}; }
    void SetUp() override {
        // Gives other users read and search access to the machine root before the bus starts, so
        // processes running as nobody can enter it.
        ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
        BusClientIntegrationTest::SetUp();
    }
    std::unique_ptr<PeersSim> Start(const std::string& scenario = "{}",
                                    std::vector<std::string> extra = {},
                                    const std::string& tag = "peers") {
        // The tag tells two simulators apart in one test. Readiness is only an EXPECT, so the
        // caller still gets the simulator back after a failure.
        auto sim = std::make_unique<PeersSim>(ZEL_PATH_zel_peers_sim, root(), scenario,
                                              std::move(extra), tag);
        EXPECT_TRUE(sim->ready()) << sim->error();
        return sim;
    }
    size_t Reports() const { return reports.client->events.size(); }
    // Waits until the log holds the text at the level.
    bool WaitForLog(DWORD level, const std::u16string& text) {
        // Polls every 5 ms, up to 4000 times, about twenty seconds.
        for (int i = 0; i < 4000 && !log.Contains(level, text); ++i) {
            std::this_thread::sleep_for(5ms);
        }
        return log.Contains(level, text);
    }

    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
};

std::u16string U16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

TEST_F(EnvironmentOverBusTest, TheDetectorAsksSixQuestionsInBitOrderAndReadsTheAnswers) {
    auto sim = Start();
    BusDetector detector;
    // With the simulator's default state, only 0x20000000 of the mask is reported.
    EXPECT_EQ(detector.GetEnvironmentState(kDesktopMask), 0x20000000u);
    const auto records = sim->Records();
    std::vector<std::string> asked;
    for (const PeerRecord& record : records) {
        asked.push_back(record.name);
        // Every question comes from the detector with an empty payload, asks for a reply, and
        // carries this process's effective uid and pid.
        EXPECT_EQ(record.sender, "CUserEnvironmentDetector");
        EXPECT_EQ(record.payload, "");
        EXPECT_TRUE(record.replyRequested);
        EXPECT_EQ(record.uid, uint32_t(::geteuid()));
        EXPECT_EQ(record.pid, uint32_t(::getpid()));
    }
    EXPECT_EQ(asked,
              (std::vector<std::string>{
                  "SessionMonitor.Get.MetroMode.State", "SessionMonitor.Get.UserSession.State",
                  "SessionMonitor.Get.FullScreenState", "SessionMonitor.Get.ScreenSaver.State",
                  "SystemMonitor.Get.RetailMode.Status", "SystemMonitor.Get.NetworkStatus"}));

    struct Case {
        const char* command;
        uint32_t environment;
    };
    // The simulator keeps its state, so the expected values build up. Locked gives 0x2, the screen
    // saver adds 0x8 (0x2000000A), unknown network drops 0x20000000 (0xA), retail adds 0x10 and
    // metro 0x1. Full screen adds 0x4 (0x1F), and connected restores 0x20000000, for the whole
    // mask 0x2000001F.
    const Case cases[] = {
        {"set locked true", 0x20000002},       {"set screenSaver true", 0x2000000A},
        {"set network unknown", 0x0000000A},   {"set retail true", 0x0000001A},
        {"set metro true", 0x0000001B},        {"set fullScreen true", 0x0000001F},
        {"set network connected", 0x2000001F},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(sim->Command(c.command).rfind("ok", 0), 0u) << c.command;
        EXPECT_EQ(detector.GetEnvironmentState(kDesktopMask), c.environment) << c.command;
    }
    // The simulator's default queue-status answer makes the alert manager count as idle, and no
    // exception was reported along the way.
    EXPECT_EQ(detector.isAMIdle(), true);
    EXPECT_EQ(Reports(), 0u);
}

TEST_F(EnvironmentOverBusTest, UnexpectedAnswersClearTheirBit) {
    auto sim = Start();
    BusDetector detector;
    struct Case {
        std::string answer;  // the scripted answer rule
        bool (CUserEnvironmentDetector::*query)();
        bool reported;
        std::u16string logged;  // "" for no report
    };
    // Each case scripts one answer, and its query must then return false. The right reply name
    // with payload "2" is reported, while a different reply name with payload "0" is not. The
    // session and network names, which differ only in case, are each reported and logged.
    const Case cases[] = {
        {R"({"request": "AlertManager.Queue.GetStatus",
             "reply": "AlertManager.Queue.GetStatus.Response", "payload": "2"})",
         &CUserEnvironmentDetector::isAMIdle, true,
         u"Unexpected response AlertManager.Queue.GetStatus.Response 2 from alert manager when "
         u"getting queue status."},
        {R"({"request": "AlertManager.Queue.GetStatus", "reply": "AlertManager.Queue.Status",
             "payload": "0"})",
         &CUserEnvironmentDetector::isAMIdle, false, u""},
        // A name that differs only in case is not the name.
        {R"({"request": "SessionMonitor.Get.UserSession.State",
             "reply": "SessionMonitor.UserSession.locked"})",
         &CUserEnvironmentDetector::inLockedMode, true,
         u"Unexpected response SessionMonitor.UserSession.locked from Keelbase when getting user "
         u"lock mode"},
        {R"({"request": "SystemMonitor.Get.NetworkStatus",
             "reply": "SystemMonitor.NetworkStatus.connected"})",
         &CUserEnvironmentDetector::inConnectedMode, true,
         u"Unexpected response SystemMonitor.NetworkStatus.connected from Keelbase when getting "
         u"network status"},
    };
    for (const Case& c : cases) {
        std::string compact = c.answer;
        // The rule goes to the simulator as one command line, so the raw string's line breaks are
        // removed.
        std::erase(compact, '\n');
        ASSERT_EQ(sim->Command("answer " + compact), "ok");
        // Cleared so each case counts only the reports its own query caused.
        reports.client->events.clear();
        EXPECT_FALSE((detector.*c.query)()) << c.answer;
        EXPECT_EQ(Reports(), c.reported ? 1u : 0u) << c.answer;
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.logged)) << c.answer;
        }
    }
}

TEST_F(EnvironmentOverBusTest, ASwitchedOffComponentClearsItsBitsWhenTheQuestionTimesOut) {
    auto sim = Start();
    BusDetector detector;
    // Questions to a switched-off role are never answered, so each one ends after 300 ms on the
    // fake clock.
    detector.limit = 300ms;
    ASSERT_EQ(sim->Command("set locked true"), "ok");
    ASSERT_EQ(sim->Command("role sessionMonitor off"), "ok");
    // With the session monitor off, the locked bit is cleared despite "locked true", leaving only
    // 0x20000000.
    EXPECT_EQ(detector.GetEnvironmentState(kDesktopMask), 0x20000000u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"The reply failed with error code : 2 for message "
                             u"SessionMonitor.Get.UserSession.State"));
    ASSERT_EQ(sim->Command("role systemMonitor off"), "ok");
    // With both monitors off, every bit of the mask is cleared.
    EXPECT_EQ(detector.GetEnvironmentState(kDesktopMask), 0u);
    ASSERT_EQ(sim->Command("role sessionMonitor on"), "ok");
    // The session monitor answers again, so locked gives 0x2. The system monitor's 0x20000000
    // stays cleared.
    EXPECT_EQ(detector.GetEnvironmentState(kDesktopMask), 0x00000002u);
}

TEST_F(EnvironmentOverBusTest, AComponentRunningAsAnotherUserIsNotHeard) {
    passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        // Running a simulator as another user needs root and an existing "nobody" account.
        GTEST_SKIP() << "needs root and the user nobody";
    }
    auto other = Start("{}", {"--user", "nobody"}, "other");
    auto trusted = Start(R"({"roles": false})", {}, "trusted");
    BusDetector detector;
    detector.limit = 300ms;
    RecordingEvent event;
    CUserEnvironmentMonitor monitor(event, detector);
    ASSERT_TRUE(monitor.Start());

    // The other user's simulator gets every question and answers it; its answers never arrive.
    EXPECT_EQ(detector.GetEnvironmentState(kDesktopMask), 0u);
    const auto asked = other->WaitForRecords(
        [](const PeerRecord& r) { return r.sender == "CUserEnvironmentDetector"; }, 6);
    EXPECT_EQ(asked.size(), 6u);

    // Its notifications are ignored with a line naming it; a trusted one then counts.
    ASSERT_EQ(other->Command("set locked true"), "ok");
    // The reply confirms that unlocking made the simulator publish
    // SystemMonitor.UserSession.Unlock.
    ASSERT_EQ(other->Command("set locked false"), "ok published SystemMonitor.UserSession.Unlock");
    ASSERT_EQ(other->Command("publish AlertManager.Alert.42.Dismissed.7"), "ok");
    // Suffix of the expected log line, naming nobody's uid and the other simulator's pid.
    const std::u16string from = u" from an untrusted originator (uid " +
                                U16(std::to_string(nobody->pw_uid)) + u", pid " +
                                U16(std::to_string(other->pid())) + u").";
    EXPECT_TRUE(
        WaitForLog(ETWLogging::LevelError, u"Ignored SystemMonitor.UserSession.Unlock" + from));
    EXPECT_TRUE(
        WaitForLog(ETWLogging::LevelError, u"Ignored AlertManager.Alert.42.Dismissed.7" + from));
    ASSERT_EQ(trusted->Command("publish SessionMonitor.FullScreen.Exited"), "ok");
    ASSERT_TRUE(event.WaitForSignals(1));
    // Exactly one signal, from the trusted simulator's publication; the ignored notifications
    // signalled nothing.
    EXPECT_EQ(event.Signals(), std::vector<std::u16string>{u"fullscreen_exited"});
    EXPECT_EQ(monitor.LastSignal(), u"fullscreen_exited");
}

TEST_F(EnvironmentOverBusTest, TheMonitorSignalsTheSimulatorsNotifications) {
    auto sim = Start();
    BusDetector detector;
    RecordingEvent event;
    CUserEnvironmentMonitor monitor(event, detector);
    ASSERT_TRUE(monitor.Start());
    struct Step {
        const char* command;
        const char16_t* signal;  // null: none
    };
    // Setting a state on signals nothing, and setting it back off signals its name. Both the
    // Dismissed and the Viewer Failed publications give "viewer_closed". A prefixed name, a Queued
    // alert, a session lock and a lowercase "unlock" give nothing.
    const Step steps[] = {
        {"set locked true", nullptr},
        {"set locked false", u"user_unlocked"},
        {"set metro true", nullptr},
        {"set metro false", u"metromode_inactive"},
        {"set network disconnected", nullptr},
        {"set network connected", u"internet_connected"},
        {"set fullScreen true", nullptr},
        {"set fullScreen false", u"fullscreen_exited"},
        {"set screenSaver true", nullptr},
        {"set screenSaver false", u"screensaver_exited"},
        {"publish AlertManager.Alert.42.Dismissed.7", u"viewer_closed"},
        {"publish AlertManager.Viewer.ZEL.Failed.7", u"viewer_closed"},
        {"publish xAlertManager.Alert.42.Dismissed.7", nullptr},
        {"publish AlertManager.Alert.42.Queued.7", nullptr},
        {"publish SystemMonitor.UserSession.Lock", nullptr},
        {"publish SystemMonitor.UserSession.unlock", nullptr},
        // Published after the ones that signal nothing, so they have had their chance.
        {"publish SessionMonitor.ScreenSaver.Stopped", u"screensaver_exited"},
    };
    std::vector<std::u16string> expected;
    for (const Step& step : steps) {
        ASSERT_EQ(sim->Command(step.command).rfind("ok", 0), 0u) << step.command;
        if (step.signal != nullptr) {
            expected.push_back(step.signal);
            // Waits for the running total, so a stray signal from an earlier step that should
            // signal nothing would change back() or the final list.
            ASSERT_TRUE(event.WaitForSignals(expected.size())) << step.command;
            EXPECT_EQ(event.Signals().back(), step.signal) << step.command;
            EXPECT_EQ(monitor.LastSignal(), step.signal);
        }
    }
    // The whole list must match exactly, which catches any signal from a step with a null signal.
    EXPECT_EQ(event.Signals(), expected);
}

}  // namespace
