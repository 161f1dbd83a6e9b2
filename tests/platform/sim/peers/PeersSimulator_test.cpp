// zel-peers-sim on a real bus: each simulated component's answers, the scripted answers, the
// notifications of state transitions, the record with the bus's stamp, and line control.
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/BusTestSupport.h"
#include "support/PeersSim.h"

namespace {

using namespace std::chrono_literals;
using keelbasetest::Recorder;
using zeltest::PeerRecord;
using zeltest::PeersSim;

// Each byte is widened into one UTF-16 unit, so only ASCII text survives the trip unchanged.
std::u16string U16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// The reverse of U16: each unit is truncated to one byte, which is exact for the ASCII names and
// payloads used here.
std::string U8(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// One reply as Ask sees it. A status of 0 means answered, and a timed-out request carries
// TIDEWIRE_STATUS_TIMEOUT with an empty name and payload.
struct Answered {
    uint32_t status = 0;
    std::string name;
    std::string payload;
};

// The bus library stays loaded for the whole run, as in a real process: each fixture loads and
// unloads it, and the D-Bus library it brings keeps process-wide state that an unload orphans.
[[maybe_unused]] void* const kPinnedBusLibrary =
    ::dlopen(ZEL_PATH_Tidewire, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);

// Each test starts one or more zel-peers-sim processes through Start, then drives them two ways:
// over their control line with Command, and over the bus with Ask, Listen and lib_->publish. bus_
// is this process's own connection.
class PeersSimulatorTest : public keelbasetest::BusFixture {
protected:
    // Another user may join the bus (a simulator that drops to nobody).
    std::vector<std::string> DaemonArguments() const override { return {"--user", "nobody"}; }
    // The root is made world-readable and searchable (0755) before the base fixture sets up the
    // bus. A simulator running as nobody must be able to reach files under it.
    void SetUp() override {
        ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
        BusFixture::SetUp();
        bus_ = Open();
    }

    // A simulator that fails to start is reported with its error but still returned, so a test can
    // go on to check it. The tag keeps several simulators in one test apart.
    std::unique_ptr<PeersSim> Start(const std::string& scenario,
                                    std::vector<std::string> extra = {},
                                    const std::string& tag = "peers") {
        auto sim = std::make_unique<PeersSim>(ZEL_PATH_zel_peers_sim, root(), scenario,
                                              std::move(extra), tag);
        EXPECT_TRUE(sim->ready()) << sim->error();
        return sim;
    }

    // Sends a request and waits for its one reply callback.
    Answered Ask(const std::string& name, const std::string& payload = "",
                 uint64_t timeoutMs = 10000) {
        // The request goes out with id 1 and sender "test", which the records later show. The
        // bus's own timeout is timeoutMs, while the 20 s wait only guards against a callback that
        // never comes; in that case the reply is UNSUCCESSFUL with empty text.
        Recorder reply;
        EXPECT_EQ(lib_->request(bus_, 1, &reply, &Recorder::OnReply, nullptr, U16(name).c_str(),
                                u"test", U16(payload).c_str(), timeoutMs),
                  0u);
        EXPECT_TRUE(reply.WaitFor(1, 20s));
        const auto items = reply.Items();
        if (items.empty()) {
            return {TIDEWIRE_STATUS_UNSUCCESSFUL, "", ""};
        }
        return {items[0].status, U8(items[0].name), U8(items[0].payload)};
    }

    // Subscribes the recorder to a name or a pattern.
    void Listen(Recorder& recorder, const std::string& name, bool pattern = false) {
        // subscribeFilter takes a regular expression and subscribe an exact name. A returned 0
        // means the subscription failed.
        const auto subscribe = pattern ? lib_->subscribeFilter : lib_->subscribe;
        EXPECT_NE(subscribe(bus_, &recorder, &Recorder::OnMessage, U16(name).c_str()), 0u);
    }

    // The names the recorder got (sorted: deliveries may overtake each other), once at least
    // `count` of them and the simulator's marker message, published after them, have arrived.
    std::vector<std::string> NamesUntilMarker(PeersSim& sim, Recorder& recorder, size_t count) {
        // The marker is published after everything the simulator sent earlier. Once it has arrived
        // and at least count other names are in, those names are complete; the loop polls for up
        // to 10 s (2000 × 5 ms).
        EXPECT_EQ(sim.Command("publish test.marker"), "ok");
        std::vector<std::string> names;
        for (int i = 0; i < 2000; ++i) {
            names.clear();
            bool marker = false;
            for (const auto& item : recorder.Items()) {
                const std::string name = U8(item.name);
                marker = marker || name == "test.marker";
                if (name != "test.marker") {
                    names.push_back(name);
                }
            }
            // Both conditions are needed: deliveries may overtake each other, so the marker alone
            // does not prove that every earlier name has landed.
            if (marker && names.size() >= count) {
                std::sort(names.begin(), names.end());
                return names;
            }
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "the marker never came";
        return names;
    }

    TidewireHandle bus_ = nullptr;
};

// Each case asks once idle, sets its state and asks again. The states stay set for the rest of the
// test because each case uses a different one.
TEST_F(PeersSimulatorTest, MonitorsAnswerEveryStateQueryFromTheirState) {
    struct Case {
        const char* request;
        const char* idle;  // answer on an idle, connected desktop
        const char* busy;  // answer after the state was set
        const char* set;
    };
    const Case cases[] = {
        {"SessionMonitor.Get.MetroMode.State", "SessionMonitor.MetroMode.Invisible",
         "SessionMonitor.MetroMode.Visible", "set metro true"},
        {"SessionMonitor.Get.UserSession.State", "SessionMonitor.UserSession.Unlocked",
         "SessionMonitor.UserSession.Locked", "set locked true"},
        {"SessionMonitor.Get.FullScreenState", "SessionMonitor.FullScreen.NotRunning",
         "SessionMonitor.FullScreenApp.Running", "set fullScreen true"},
        {"SessionMonitor.Get.ScreenSaver.State", "SessionMonitor.ScreenSaver.NotFound",
         "SessionMonitor.ScreenSaver.Found", "set screenSaver true"},
        {"SystemMonitor.Get.RetailMode.Status", "SystemMonitor.RetailMode.Disabled",
         "SystemMonitor.RetailMode.Enabled", "set retail true"},
        {"SystemMonitor.Get.NetworkStatus", "SystemMonitor.NetworkStatus.Connected",
         "SystemMonitor.NetworkStatus.Disconnected", "set network disconnected"},
    };
    // "{}" leaves every component on with its idle state. The last case leaves the network
    // disconnected, so "unknown" is a real change.
    auto sim = Start("{}");
    for (const Case& c : cases) {
        const Answered answer = Ask(c.request);
        EXPECT_EQ(answer.status, 0u) << c.request;
        EXPECT_EQ(answer.name, c.idle);
        EXPECT_EQ(answer.payload, "");
        ASSERT_EQ(sim->Command(c.set), "ok");
        EXPECT_EQ(Ask(c.request).name, c.busy);
    }
    ASSERT_EQ(sim->Command("set network unknown"), "ok");
    EXPECT_EQ(Ask("SystemMonitor.Get.NetworkStatus").name, "SystemMonitor.NetworkStatus.Unknown");

    // The same states from a scenario.
    auto scripted = Start(R"({"roles": {
        "sessionMonitor": {"metro": true, "locked": true, "fullScreen": true, "screenSaver": true},
        "systemMonitor": {"retail": true, "network": "disconnected"}}})",
                          {}, "scripted");
    // The first simulator ends the loop with the same busy states, so it is switched off. That way
    // only the scripted simulator can give these answers.
    ASSERT_EQ(sim->Command("role sessionMonitor off"), "ok");
    ASSERT_EQ(sim->Command("role systemMonitor off"), "ok");
    for (const Case& c : cases) {
        EXPECT_EQ(Ask(c.request).name, c.busy);
    }
}

// Both subscriptions are made before any state changes, so every notification can be caught.
TEST_F(PeersSimulatorTest, EachEndOfAStatePublishesItsNotificationOnce) {
    auto sim = Start("{}");
    Recorder notes;
    Listen(notes, "(SessionMonitor|SystemMonitor)\\..*", true);
    Listen(notes, "test.marker");
    struct Case {
        const char* on;
        const char* off;
        const char* published;  // "" when the end of the state has no notification
    };
    // Only leaving a state publishes, and each case names what its end publishes. Leaving retail
    // mode publishes nothing, and the end of a lock is published under SystemMonitor.
    const Case cases[] = {
        {"set metro true", "set metro false", "SessionMonitor.MetroMode.Inactive"},
        {"set locked true", "set locked false", "SystemMonitor.UserSession.Unlock"},
        {"set fullScreen true", "set fullScreen false", "SessionMonitor.FullScreen.Exited"},
        {"set screenSaver true", "set screenSaver false", "SessionMonitor.ScreenSaver.Stopped"},
        {"set network disconnected", "set network connected",
         "SystemMonitor.NetworkStatus.Reconnected"},
        {"set network unknown", "set network connected", "SystemMonitor.NetworkStatus.Reconnected"},
        {"set retail true", "set retail false", ""},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        EXPECT_EQ(sim->Command(c.on), "ok") << c.on;
        // Setting a state it already has is not a transition, so the reply is a plain "ok".
        EXPECT_EQ(sim->Command(c.on), "ok") << "no notification when nothing changes";
        // A transition that publishes reports it in its reply as "ok published <name>".
        const std::string published = *c.published ? std::string(" published ") + c.published : "";
        EXPECT_EQ(sim->Command(c.off), "ok" + published);
        EXPECT_EQ(sim->Command(c.off), "ok") << "one notification per transition";
        if (*c.published) {
            expected.push_back(c.published);
        }
    }
    // A component that is switched off publishes nothing.
    ASSERT_EQ(sim->Command("role sessionMonitor off"), "ok");
    ASSERT_EQ(sim->Command("set locked true"), "ok");
    EXPECT_EQ(sim->Command("set locked false"), "ok");
    std::sort(expected.begin(), expected.end());
    // Both lists are sorted because deliveries may arrive out of order. The comparison also
    // catches duplicates, since everything before the marker is collected.
    EXPECT_EQ(NamesUntilMarker(*sim, notes, expected.size()), expected);
}

TEST_F(PeersSimulatorTest, SettingsManagerAnswersPropertiesRawPayloadsOrNothing) {
    auto sim = Start(R"({"roles": {"settingsManager": {
        "properties": {"Device/OEMFeaturedPC": {"status": true, "value": "1"}}}}})");
    const std::string request = "SETTINGS_MANAGER_GET_PROPERTY";
    struct Case {
        std::string command;  // run before the request ("" for none)
        std::string query;
        std::string payload;  // the reply's payload
    };
    // The cases show four behaviours. An unknown property answers status false with no value.
    // Unparseable input is answered with an empty name. "property" changes the stored entry, and
    // "property-raw" with JSON replaces the payload verbatim; without JSON it returns to the
    // stored entry, which is the one the fourth case changed.
    const Case cases[] = {
        {"", R"({"name":"Device/OEMFeaturedPC"})",
         R"({"name":"Device/OEMFeaturedPC","status":true,"value":"1"})"},
        {"", R"({"name":"Device/Other"})", R"({"name":"Device/Other","status":false})"},
        {"", "not json", R"({"name":"","status":false})"},
        {"property Device/OEMFeaturedPC false 0", R"({"name":"Device/OEMFeaturedPC"})",
         R"({"name":"Device/OEMFeaturedPC","status":false,"value":"0"})"},
        {"property-raw {\"name\":7}", R"({"name":"Device/OEMFeaturedPC"})", R"({"name":7})"},
        {"property-raw", R"({"name":"Device/OEMFeaturedPC"})",
         R"({"name":"Device/OEMFeaturedPC","status":false,"value":"0"})"},
    };
    for (const Case& c : cases) {
        if (!c.command.empty()) {
            ASSERT_EQ(sim->Command(c.command), "ok");
        }
        const Answered answer = Ask(request, c.query);
        EXPECT_EQ(answer.status, 0u);
        EXPECT_EQ(answer.name, "SETTINGS_MANAGER_PROPERTY");
        EXPECT_EQ(answer.payload, c.payload) << c.command << " / " << c.query;
    }
    // A component that is off does not answer at all, so the short 200 ms timeout expires.
    ASSERT_EQ(sim->Command("role settingsManager off"), "ok");
    EXPECT_EQ(Ask(request, R"({"name":"Device/OEMFeaturedPC"})", 200).status,
              TIDEWIRE_STATUS_TIMEOUT);
}

TEST_F(PeersSimulatorTest, AlertManagerQueuesShowsUntilDismissedOrFailed) {
    // The scripted instance ids are handed out in order, the empty one included. After they run
    // out GetId counts from 1, as the loop below checks.
    auto sim = Start(R"({"roles": {"alertManager": {"instanceIds": ["7", ""]}}})");
    Recorder notes;
    Listen(notes, "AlertManager\\.(Alert\\..*\\.Dismissed|Viewer|ActiveSession)\\..*", true);
    Listen(notes, "test.marker");

    EXPECT_EQ(Ask("AlertManager.Queue.GetStatus").payload, "0");
    // Scripted instance ids first (the empty one too), then a sequence.
    for (const char* id : {"7", "", "1", "2"}) {
        const Answered answer = Ask("AlertManager.Alert.GetId");
        EXPECT_EQ(answer.status, 0u);
        EXPECT_EQ(answer.payload, id);
    }
    // Show.<message>.<instance> is answered as Queued with the same two parts. An empty instance
    // id stays empty, as with m-3.
    const Answered queued = Ask("AlertManager.Alert.Show.m-1.7", R"({"preferredViewer":["WAC"]})");
    EXPECT_EQ(queued.name, "AlertManager.Alert.m-1.Queued.7");
    EXPECT_EQ(Ask("AlertManager.Alert.Show.m-2.8", "{}").name, "AlertManager.Alert.m-2.Queued.8");
    EXPECT_EQ(Ask("AlertManager.Alert.Show.m-3.", "{}").name, "AlertManager.Alert.m-3.Queued.");
    // "alerts" lists the queue in arrival order as message.instance.
    EXPECT_EQ(sim->Command("alerts"), "ok m-1.7 m-2.8 m-3.");
    EXPECT_EQ(Ask("AlertManager.Queue.GetStatus").payload, "1");

    // Dismissing instance 8 removes m-2. fail-viewer 7 names the first preferred viewer, WAC, and
    // also takes m-1 out of the queue, so only m-3 is left and the status stays 1.
    EXPECT_EQ(sim->Command("dismiss 8"), "ok published AlertManager.Alert.m-2.Dismissed.8");
    EXPECT_EQ(sim->Command("fail-viewer 7"), "ok published AlertManager.Viewer.WAC.Failed.7");
    EXPECT_EQ(sim->Command("dismiss 8"), "error no queued alert 8");
    EXPECT_EQ(Ask("AlertManager.Queue.GetStatus").payload, "1");
    // With no id, the alert whose instance id is empty is dismissed. Emptying the queue publishes
    // the idle notice in the same reply.
    EXPECT_EQ(sim->Command("dismiss"),
              "ok published AlertManager.Alert.m-3.Dismissed. "
              "AlertManager.ActiveSession.QueueStatus.Idle");
    EXPECT_EQ(Ask("AlertManager.Queue.GetStatus").payload, "0");
    EXPECT_EQ(
        NamesUntilMarker(*sim, notes, 4),
        (std::vector<std::string>{
            "AlertManager.ActiveSession.QueueStatus.Idle", "AlertManager.Alert.m-2.Dismissed.8",
            "AlertManager.Alert.m-3.Dismissed.", "AlertManager.Viewer.WAC.Failed.7"}));

    // A busy queue stays busy, and an empty queue then publishes no idle notice.
    ASSERT_EQ(sim->Command("set queue busy"), "ok");
    // "set queue busy" holds the status at 1 whatever the queue holds, so dismissing m-4 below
    // publishes no idle notice.
    EXPECT_EQ(Ask("AlertManager.Queue.GetStatus").payload, "1");
    Ask("AlertManager.Alert.Show.m-4.9", "{}");
    EXPECT_EQ(sim->Command("dismiss 9"), "ok published AlertManager.Alert.m-4.Dismissed.9");
    ASSERT_EQ(sim->Command("role alertManager off"), "ok");
    // With the alert manager off, the status request goes unanswered until the 200 ms timeout.
    EXPECT_EQ(Ask("AlertManager.Queue.GetStatus", "", 200).status, TIDEWIRE_STATUS_TIMEOUT);
}

TEST_F(PeersSimulatorTest, AlertManagerDismissesByItselfAfterTheSetTime) {
    // dismissAfterMs makes the simulator dismiss each shown alert by itself. The test waits for
    // the two notifications that follow: the dismissal and the idle notice.
    auto sim = Start(R"({"roles": {"alertManager": {"dismissAfterMs": 20}}})");
    Recorder notes;
    Listen(notes, "AlertManager\\.(Alert\\..*\\.Dismissed|ActiveSession)\\..*", true);
    EXPECT_EQ(Ask("AlertManager.Alert.Show.m.1", "{}").name, "AlertManager.Alert.m.Queued.1");
    ASSERT_TRUE(notes.WaitFor(2));
    std::vector<std::string> names;
    for (const auto& item : notes.Items()) {
        names.push_back(U8(item.name));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"AlertManager.ActiveSession.QueueStatus.Idle",
                                               "AlertManager.Alert.m.Dismissed.1"}));
    EXPECT_EQ(Ask("AlertManager.Queue.GetStatus").payload, "0");
}

TEST_F(PeersSimulatorTest, ScriptedAnswersTakePrecedenceAndCoverAnyName) {
    // Scripted rules win over a component's own answer, as the UserSession rule shows. A "replies"
    // list is used in turn and its last entry repeats. $1 and $2 in a pattern rule are filled from
    // its groups.
    auto sim = Start(R"json({"answers": [
        {"request": "zel.message.show", "reply": "zel.message.show.queued", "payload": "Success"},
        {"request": "SessionMonitor.Get.UserSession.State",
         "reply": "SessionMonitor.UserSession.locked"},
        {"request": "slow", "reply": "slow.done", "delayMs": 50},
        {"request": "mute", "silent": true},
        {"request": "retry", "replies": [{"reply": "zel.message.show.queued", "payload": "Failed"},
                                         {"silent": true},
                                         {"reply": "zel.message.show.queued",
                                          "payload": "Success"}]},
        {"requestPattern": "AlertManager\\.Alert\\.Show\\.(.*)\\.(.*)",
         "reply": "AlertManager.Alert.$1.Failed.$2", "payload": "$2"}]})json");
    struct Case {
        std::string request;
        uint32_t status;
        std::string name;
        std::string payload;
    };
    const Case cases[] = {
        {"zel.message.show", 0, "zel.message.show.queued", "Success"},
        {"SessionMonitor.Get.UserSession.State", 0, "SessionMonitor.UserSession.locked", ""},
        {"slow", 0, "slow.done", ""},
        {"mute", TIDEWIRE_STATUS_TIMEOUT, "", ""},
        {"retry", 0, "zel.message.show.queued", "Failed"},
        {"retry", TIDEWIRE_STATUS_TIMEOUT, "", ""},
        {"retry", 0, "zel.message.show.queued", "Success"},
        {"retry", 0, "zel.message.show.queued", "Success"},
        {"AlertManager.Alert.Show.m.7", 0, "AlertManager.Alert.m.Failed.7", "7"},
        {"unscripted", TIDEWIRE_STATUS_TIMEOUT, "", ""},
    };
    for (const Case& c : cases) {
        // Requests expected to go unanswered get 200 ms instead of 10 s, so silent rules and
        // unscripted names do not slow the test.
        const Answered answer = Ask(c.request, "", c.status == 0 ? 10000 : 200);
        EXPECT_EQ(answer.status, c.status) << c.request;
        EXPECT_EQ(answer.name, c.name) << c.request;
        EXPECT_EQ(answer.payload, c.payload) << c.request;
    }
    // A rule given on the command line replaces the scenario's.
    EXPECT_EQ(
        sim->Command(R"(answer {"request": "zel.message.show", "reply": "x", "payload": "y"})"),
        "ok");
    // The command-line rule for zel.message.show replaced the scenario's rule instead of being
    // added next to it.
    EXPECT_EQ(Ask("zel.message.show").name, "x");
    EXPECT_EQ(sim->Command(R"(answer {"request": "new.name", "reply": "new.reply"})"), "ok");
    EXPECT_EQ(Ask("new.name").name, "new.reply");
    // Without its scripted answer, a component answers from its state again.
    EXPECT_EQ(sim->Command("unanswer SessionMonitor.Get.UserSession.State"), "ok");
    // Without its scripted rule, the request falls back to the session monitor's state, which is
    // still unlocked.
    EXPECT_EQ(Ask("SessionMonitor.Get.UserSession.State").name,
              "SessionMonitor.UserSession.Unlocked");
    // A second unanswer finds no rule and says so instead of succeeding silently.
    EXPECT_EQ(sim->Command("unanswer SessionMonitor.Get.UserSession.State"),
              "error no scripted answer for SessionMonitor.Get.UserSession.State");
}

// The second simulator must drop to nobody, which needs root. The first three records therefore
// carry uid 0.
TEST_F(PeersSimulatorTest, RecordsWhatItReceivesWithTheBusStamp) {
    passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    auto sim = Start(R"({"watch": ["test.note"], "watchPatterns": ["other\\..*"],
                         "answers": [{"request": "zel.message.show", "reply": "r"}]})");
    // "watch" adds a name to record at run time, next to the scenario's own watch list.
    ASSERT_EQ(sim->Command("watch test.second"), "ok");
    // recorded waits until the simulator has a record with that name, so later checks do not race
    // the bus.
    const auto recorded = [&](const char* name) {
        return sim->WaitForRecord([&](const PeerRecord& r) { return r.name == name; }).has_value();
    };
    EXPECT_EQ(lib_->publish(bus_, nullptr, u"test.note", u"tester", u"{\"a\":1}"), 0u);
    ASSERT_TRUE(recorded("test.note"));
    // A request the simulator answers is recorded as well, with replyRequested set.
    EXPECT_EQ(Ask("zel.message.show", "show me").name, "r");
    EXPECT_EQ(lib_->publish(bus_, nullptr, u"test.second", u"tester", u""), 0u);
    ASSERT_TRUE(recorded("test.second"));

    // A simulator running as another user: the first one records that user's stamp.
    auto other = Start("{\"roles\": false}", {"--user", "nobody"}, "other");
    // The other simulator publishes other.name with the payload "from nobody" and its own sender
    // name. Its pattern in the first simulator's watch list makes the first one record it.
    ASSERT_EQ(other->Command("publish other.name from nobody"), "ok");
    ASSERT_TRUE(recorded("other.name"));

    // Exactly four records arrive, in the order they came: the two publications, the request and
    // the other simulator's message.
    const auto records = sim->Records();
    ASSERT_EQ(records.size(), 4u);
    struct Expected {
        const char* name;
        const char* sender;
        const char* payload;
        bool replyRequested;
    };
    const Expected expected[] = {{"test.note", "tester", "{\"a\":1}", false},
                                 {"zel.message.show", "test", "show me", true},
                                 {"test.second", "tester", "", false},
                                 {"other.name", "PeersSim", "from nobody", false}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].name, expected[i].name);
        EXPECT_EQ(records[i].sender, expected[i].sender);
        EXPECT_EQ(records[i].payload, expected[i].payload);
        EXPECT_EQ(records[i].replyRequested, expected[i].replyRequested);
        // Every origin is a unique bus connection name, which starts with ":1.".
        EXPECT_EQ(records[i].origin.rfind(":1.", 0), 0u) << records[i].origin;
    }
    // The first three came from this process as root.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].uid, 0u);
        EXPECT_EQ(records[i].pid, uint32_t(::getpid()));
    }
    EXPECT_EQ(records[3].uid, nobody->pw_uid);
    EXPECT_EQ(records[3].pid, other->pid());
    EXPECT_EQ(records[3].origin, other->uniqueName());
    // The sessions are the bus's: this process and the simulators share one.
    EXPECT_EQ(records[3].session, records[0].session);
}

// dup.name matches both the watched name and the pattern, and dup.ask matches both the exact rule
// and the pattern rule. Each must be recorded and answered once, and the exact rule wins: the
// reply is dup.reply, not other.
TEST_F(PeersSimulatorTest, AMessageBroughtByANameAndAPatternIsRecordedAndAnsweredOnce) {
    auto sim = Start(R"({"watch": ["dup.name"], "watchPatterns": ["dup\\..*"],
                         "answers": [{"request": "dup.ask", "reply": "dup.reply"},
                                     {"requestPattern": "dup\\.a.*", "reply": "other"}]})");
    Recorder replies;
    Listen(replies, "dup.reply");
    Listen(replies, "test.marker");
    EXPECT_EQ(lib_->publish(bus_, nullptr, u"dup.name", u"tester", u""), 0u);
    EXPECT_EQ(Ask("dup.ask").name, "dup.reply");
    EXPECT_EQ(lib_->publish(bus_, nullptr, u"dup.last", u"tester", u""), 0u);
    // dup.last is published last, so once it is recorded the two earlier messages are in.
    ASSERT_TRUE(sim->WaitForRecord([](const PeerRecord& r) { return r.name == "dup.last"; }));
    std::vector<std::string> names;
    for (const auto& record : sim->Records()) {
        names.push_back(record.name);
    }
    std::sort(names.begin(), names.end());
    // Exactly three records mean that neither doubly matched message was recorded twice.
    EXPECT_EQ(names, (std::vector<std::string>{"dup.ask", "dup.last", "dup.name"}));
    // One answer: its one ordinary copy reaches a subscriber before the marker published after it.
    EXPECT_EQ(NamesUntilMarker(*sim, replies, 1), std::vector<std::string>{"dup.reply"});
}

TEST_F(PeersSimulatorTest, RouterAnswersItsNamesInEachModeAndRecordsThem) {
    // Roles are off, so only the router answers. It answers the listed name and
    // messaging.message.received, each as <name>.ack, and delays "late" replies by 300 ms.
    auto sim = Start(R"({"roles": false, "router": {"names": ["zel.message.digest.available"],
                                                    "delayMs": 300}})");
    const struct {
        const char* mode;
        uint64_t timeoutMs;
        uint32_t status;
        const char* payload;
    } cases[] = {
        {"reply", 10000, 0, R"({"status":"ok"})"},
        {"error", 10000, 0, R"({"status":"error","error":"router failure"})"},
        {"late", 100, TIDEWIRE_STATUS_TIMEOUT, ""},
        {"late", 10000, 0, R"({"status":"ok"})"},
        {"none", 300, TIDEWIRE_STATUS_TIMEOUT, ""},
    };
    // asked counts every request, timed-out ones included, because the router records each one it
    // receives.
    size_t asked = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(sim->Command(std::string("router ") + c.mode), "ok");
        for (const char* name : {"messaging.message.received", "zel.message.digest.available"}) {
            const Answered answer = Ask(name, "{\"m\":1}", c.timeoutMs);
            ++asked;
            EXPECT_EQ(answer.status, c.status) << c.mode << " " << name;
            if (c.status == 0) {
                EXPECT_EQ(answer.name, std::string(name) + ".ack");
                EXPECT_EQ(answer.payload, c.payload);
            }
        }
    }
    // The wait runs until asked records other than the marker are in. The first one is checked to
    // show the record keeps the payload, the sender "test", the reply request and this process's
    // pid.
    const auto records =
        sim->WaitForRecords([](const PeerRecord& r) { return r.name != "test.marker"; }, asked);
    ASSERT_EQ(records.size(), asked);
    EXPECT_EQ(records[0].name, "messaging.message.received");
    EXPECT_EQ(records[0].payload, "{\"m\":1}");
    EXPECT_EQ(records[0].sender, "test");
    EXPECT_TRUE(records[0].replyRequested);
    EXPECT_EQ(records[0].pid, static_cast<uint32_t>(::getpid()));
}

// A bad scenario keeps the simulator from becoming ready, and the error text is what the simulator
// reports. Bad commands get an "error ..." reply instead, and "dismiss" with an empty queue ends
// in an empty id.
TEST_F(PeersSimulatorTest, BadScenariosAndCommandsGetAClearError) {
    const std::pair<const char*, const char*> scenarios[] = {
        {"not json", "error a scenario must be a JSON object"},
        {R"({"answers": [{"request": "a"}]})",
         "error an answer needs a \"reply\" name or \"silent\": true"},
        {R"({"answers": [{"requestPattern": "("}]})", "error bad request pattern ("},
        {R"({"answers": [{"request": "a", "reply": "b", "delayMs": -1}]})",
         "error bad answer member \"delayMs\""},
        {R"({"roles": {"printer": {}}})", "error unknown role printer"},
        {R"({"roles": {"systemMonitor": {"network": "up"}}})",
         "error systemMonitor: bad value of \"network\""},
        {R"({"roles": {"sessionMonitor": {"retail": true}}})",
         "error sessionMonitor: unknown member \"retail\""},
        {R"({"watchPatterns": ["["]})", "error bad pattern ["},
        {R"({"router": {"mode": "maybe"}})",
         "error \"router.mode\" must be reply, late, none or error"},
        {R"({"router": {"names": [""]}})", "error \"router.names\" must be an array of names"},
    };
    for (const auto& [scenario, error] : scenarios) {
        PeersSim sim(ZEL_PATH_zel_peers_sim, root(), scenario);
        EXPECT_FALSE(sim.ready()) << scenario;
        EXPECT_EQ(sim.error(), error);
    }
    auto sim = Start("{}");
    const std::pair<const char*, const char*> commands[] = {
        {"frobnicate", "error unknown command frobnicate"},
        {"publish", "error publish needs a name"},
        {"set locked maybe", "error set takes a known state and its value"},
        {"set network up", "error network is connected, disconnected or unknown"},
        {"role printer on", "error role takes a role name and on or off"},
        {"instance-ids [1]", "error instance-ids takes a JSON list of texts"},
        {"answer {", "error an answer rule must be JSON"},
        {"dismiss", "error no queued alert "},
        {"router later", "error router takes reply, late, none or error"},
        {"ping", "ok"},
    };
    for (const auto& [command, reply] : commands) {
        EXPECT_EQ(sim->Command(command), reply);
    }
}

}  // namespace
