/*
 * Tests that the user environment monitor subscribes to its bus notifications and turns each
 * accepted one into a signal on its waitable event. It also checks that notifications stamped by
 * another user are ignored, and that Start fails when a subscription or the bus client cannot be
 * had. FakeBusMonitor binds the monitor's bus client to a FakeMessageBus. Deliver pushes a named
 * notification through that bus with a chosen originator user id in its header. RecordingEvent
 * keeps every signalled name, so each case compares the full list one delivery produced.
 */
#include "modules/sequencer/environment/CUserEnvironmentMonitor.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>

#include <zelidentity.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "framework/bus/MessageBusShimImpl.h"
#include "framework/testing/FakeMessageBus.h"
#include "framework/testing/FakeProcessSessionQuery.h"
#include "foundation/time/testing/FakeClock.h"
#include "modules/sequencer/environment/CUserEnvironmentDetector.h"

namespace {

using Ostrand::testing::FakeMessageBus;

// Records the signals given to the dispatch event.
class RecordingEvent : public IWaitableEvent {
public:
    bool Init() override { return true; }
    void Wait(DWORD) override {}
    std::u16string GetEventName() override { return signals.empty() ? u"" : signals.back(); }
    void Signal(const std::u16string& name) override { signals.push_back(name); }
    std::vector<std::u16string> signals;
};

class FakeBusMonitor : public CUserEnvironmentMonitor {
public:
    FakeBusMonitor(IWaitableEvent& event, IUserEnvironmentDetector& detector, FakeMessageBus& bus)
        : CUserEnvironmentMonitor(event, detector), bus_(bus) {}
    // Overridden so the monitor's client reaches the in-process fake bus through a shim over its
    // handle and function table.
    std::unique_ptr<Ostrand::MessageBus> getMessageBusClient() override {
        return std::make_unique<Ostrand::MessageBusClient>(
            std::make_shared<Ostrand::MessageBusShimImpl>(bus_.handle(), bus_.functions()),
            std::make_shared<Ostrand::testing::FakeProcessSessionQuery>(42, 1, true),
            Ambertide::testing::FakeClock::AdvancingOnWait());
    }

private:
    FakeMessageBus& bus_;
};

// The user id written first into originatorExtra, followed by 4242 and 0, is what the tests below
// vary to make the monitor accept or refuse a notification.
Ostrand::MessageHeader StampedBy(DWORD uid) {
    Ostrand::MessageHeader header = Ostrand::makeMessageHeaderTemplate();
    const DWORD extra[3] = {uid, 4242, 0};
    std::memcpy(header.originatorExtra, extra, sizeof extra);
    return header;
}

class MonitorTest : public ::testing::Test {
protected:
    void Deliver(const std::u16string& name, DWORD uid) {
        const Ostrand::MessageHeader header = StampedBy(uid);
        bus.deliver(name, u"peer", u"", &header);
    }
    // Any id other than the current user's: one above it, or 65534 when the current id is 0, since
    // 0 is itself delivered as an accepted originator.
    DWORD Stranger() const {
        return ZelGetCurrentUserId() == 0 ? 65534 : ZelGetCurrentUserId() + 1;
    }

    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
    FakeMessageBus bus;
    RecordingEvent event;
    CUserEnvironmentDetector detector;
    FakeBusMonitor monitor{event, detector, bus};
};

TEST_F(MonitorTest, NotificationsSignalTheirEventText) {
    ASSERT_TRUE(monitor.Start());
    // Start subscribes once per handled notification, seven in all.
    EXPECT_EQ(bus.subscriptionCount(), 7u);
    struct Case {
        std::u16string name;
        std::u16string signal;  // empty: nothing is signalled
    } const cases[] = {
        {u"SessionMonitor.MetroMode.Inactive", u"metromode_inactive"},
        {u"SystemMonitor.NetworkStatus.Reconnected", u"internet_connected"},
        {u"SystemMonitor.UserSession.Unlock", u"user_unlocked"},
        {u"SessionMonitor.FullScreen.Exited", u"fullscreen_exited"},
        {u"SessionMonitor.ScreenSaver.Stopped", u"screensaver_exited"},
        {u"AlertManager.Alert.42.Dismissed.7", u"viewer_closed"},
        {u"AlertManager.Viewer.toast.Failed.7", u"viewer_closed"},
        {u"xAlertManager.Alert.42.Dismissed.7", u""},
        {u"SystemMonitor.UserSession.Lock", u""},
        {u"systemmonitor.usersession.unlock", u""},
    };
    // Each delivery is checked alone, so the list is cleared first; matching is exact and
    // case-sensitive, prefixed names and the Lock notification signal nothing, and both
    // AlertManager shapes map to the same text.
    for (const Case& c : cases) {
        event.signals.clear();
        Deliver(c.name, 0);
        EXPECT_EQ(event.signals, c.signal.empty() ? std::vector<std::u16string>{}
                                                  : std::vector<std::u16string>{c.signal})
            << std::string(c.name.begin(), c.name.end());
    }
    // Besides 0, the current user's own id is an accepted originator.
    Deliver(u"SystemMonitor.UserSession.Unlock", ZelGetCurrentUserId());
    EXPECT_EQ(monitor.LastSignal(), u"user_unlocked");
}

TEST_F(MonitorTest, NotificationsFromAnotherUserChangeNothing) {
    ASSERT_TRUE(monitor.Start());
    for (const char16_t* name :
         {u"SystemMonitor.UserSession.Unlock", u"AlertManager.Alert.42.Dismissed.7"}) {
        // Both a signalling notification and an alert one are refused for a foreign originator,
        // leaving no signal and an empty LastSignal.
        Deliver(name, Stranger());
    }
    EXPECT_TRUE(event.signals.empty());
    EXPECT_EQ(monitor.LastSignal(), u"");
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"from an untrusted originator"));
}

// A monitor whose bus starts refusing subscriptions at the third.
class RefusingThirdMonitor : public FakeBusMonitor {
public:
    RefusingThirdMonitor(IWaitableEvent& event, IUserEnvironmentDetector& detector,
                         FakeMessageBus& bus)
        : FakeBusMonitor(event, detector, bus), bus_(bus) {}
    // count_ reaches 3 on the third call, so the bus refuses that subscription and every later
    // one.
    bool SubscribeEvent(const std::u16string& name) override {
        bus_.refuseSubscriptions(++count_ >= 3);
        return FakeBusMonitor::SubscribeEvent(name);
    }

private:
    // Kept separately because the base class's bus reference is private.
    FakeMessageBus& bus_;
    int count_ = 0;
};

TEST_F(MonitorTest, AFailingThirdSubscriptionFailsStartAndKeepsTheFirstTwo) {
    RefusingThirdMonitor refused(event, detector, bus);
    EXPECT_FALSE(refused.Start());
    // Start stops at the first refusal, keeping the two earlier subscriptions; the log shows the
    // unlock notification is third in order, and one exception report is made.
    EXPECT_EQ(bus.subscriptionCount(), 2u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Error in subscribing message SystemMonitor.UserSession.Unlock."));
    EXPECT_EQ(reports.client->events.size(), 1u);
    refused.Stop();
    // Stop releases the subscriptions that did succeed.
    EXPECT_EQ(bus.subscriptionCount(), 0u);
}

TEST_F(MonitorTest, NoBusClientFailsStart) {
    // The plain monitor gets its own bus client; a machine root that does not exist makes that
    // fail, and the variable is removed again so later tests are unaffected.
    CUserEnvironmentMonitor unbound(event, detector);
    ::setenv("ZEL_MACHINE_ROOT", "/nonexistent/zel-root", 1);
    EXPECT_FALSE(unbound.Start());
    ::unsetenv("ZEL_MACHINE_ROOT");
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Error getting MessageBusClient"));
}

}  // namespace
