// A flood of broadcasts to a receiver that does not keep up: the daemon drops what its queue
// cannot hold, and the machine's registry reports how many were dropped. Another user's flood
// costs the receiver a few threads and holds up neither its reading nor trusted deliveries, and
// what the receiver sends while it handles that user's messages takes that user's share of its
// send queue.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "support/BusTestSupport.h"
#include "support/ChildProgram.h"

namespace keelbasetest {
namespace {

using BusFloodTest = BusFixture;

// The folder of the bus that carries root's messages to root: the root bus when start-bus (run
// by root) started one, else the shared bus. The floods below are root's to root.
std::string RootsBusFolder(const std::string& root) {
    std::ifstream rootBus(root + "/bus/root/address");
    return root + (rootBus ? "/bus/root" : "/bus");
}

// The pid in one of the pid files of root's bus; 0 when there is none.
pid_t PidIn(const std::string& root, const std::string& name) {
    std::ifstream file(RootsBusFolder(root) + "/" + name);
    long pid = 0;
    return file >> pid ? pid_t(pid) : 0;
}

// Publishes `messages` of 4,096 characters to a receiver whose callbacks all wait, so its queue at
// the daemon fills and stays full; then lets the receiver go and waits until every message arrived
// or was reported dropped. The number reported dropped.
size_t FloodAndCount(const Library& lib, TidewireHandle receiver, TidewireHandle sender,
                     const std::string& root, size_t messages) {
    const std::u16string payload(4096, u'x');
    DeliveryGate gate;
    EXPECT_NE(lib->subscribe(receiver, &gate, &DeliveryGate::OnMessage, u"test.flood"), 0u);
    TidewireMessageHeader header = Template();
    for (size_t i = 0; i < messages; ++i) {
        EXPECT_EQ(lib->publish(sender, &header, u"test.flood", u"flood", payload.c_str()), 0u)
            << "publish " << i;
    }
    gate.Open();
    // The counts settle within a second of the last drop.
    size_t reported = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < limit) {
        reported = DropsReportedIn(RootsBusFolder(root), ::getpid());
        if (gate.arrived + reported >= messages) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(gate.arrived + reported, messages)
        << gate.arrived << " arrived, " << reported << " reported dropped";
    EXPECT_GT(gate.arrived.load(), 0u);
    return reported;
}

TEST_F(BusFloodTest, EveryMessageArrivesOrTheRegistryReportsHowManyDidNot) {
    // 50,000 messages of 8 KiB do not fit the daemon's 32 MiB queue for one receiver.
    EXPECT_GT(FloodAndCount(lib_, Open(), Open(), root(), 50000), 0u);
}

// The registry is killed just before the flood: it is started again, and what the daemon
// logged meanwhile waited for it, so the drops are still reported.
TEST_F(BusFloodTest, DropsAreReportedAfterTheRegistryWasKilled) {
    TidewireHandle receiver = Open();
    TidewireHandle sender = Open();
    const pid_t killed = PidIn(root(), "registry.pid");
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    // 12,000 messages of 4 KiB on the wire are about 48 MiB: more than the receiver's 32 MiB
    // queue at the daemon holds.
    EXPECT_GT(FloodAndCount(lib_, receiver, sender, root(), 12000), 0u);
    // The supervisor writes the new pid once the registry answers; on a loaded machine that may
    // come after the flood's counts.
    pid_t restarted = PidIn(root(), "registry.pid");
    for (int i = 0; i < 600 && (restarted == killed || ::kill(restarted, 0) != 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        restarted = PidIn(root(), "registry.pid");
    }
    EXPECT_NE(restarted, killed);
    EXPECT_EQ(::kill(restarted, 0), 0);
    std::ifstream log(RootsBusFolder(root()) + "/registry.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("the credentials registry ended"), std::string::npos) << text;
}

// Holds every delivery until opened; counts the ones that entered.
struct Holder {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    size_t entered = 0;

    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool WaitForEntered(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return entered >= count; });
    }
    static uint32_t OnMessage(void* context, const TidewireMessageHeader*, const char16_t*,
                              const char16_t*, const char16_t*) {
        auto* self = static_cast<Holder*>(context);
        std::unique_lock lock(self->mutex);
        ++self->entered;
        self->changed.notify_all();
        self->changed.wait(lock, [self] { return self->open; });
        return 0;
    }
};

// Handles a message by publishing kAnswers broadcasts of 1 MiB each, once the test lets it.
struct BulkAnswerer {
    static constexpr size_t kAnswers = 48;  // 48 MiB: more than a handle queues for anyone
    // The callback must end while the daemon stays stopped, its answers beyond the user's share
    // dropped (the line the test reads after): answers sent as root's own would wait for the
    // daemon to take root's queue, and leave no such line. How long making 48 MiB of answers
    // takes is the machine's (over 40 s on two loaded cores with the sanitizers), so the limit
    // only keeps a fault from hanging the test.
    static constexpr auto kPatience = 240s;
    const Library* lib = nullptr;
    TidewireHandle handle = nullptr;
    Holder gate;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;

    static uint32_t OnMessage(void* context, const TidewireMessageHeader* header,
                              const char16_t* name, const char16_t* sender,
                              const char16_t* payload) {
        auto* self = static_cast<BulkAnswerer*>(context);
        Holder::OnMessage(&self->gate, header, name, sender, payload);
        const std::u16string answer(size_t(1) << 19, u'a');
        TidewireMessageHeader out = Template();
        for (size_t i = 0; i < kAnswers; ++i) {
            (*self->lib)->publish(self->handle, &out, u"test.answer", u"answerer", answer.c_str());
        }
        std::lock_guard lock(self->mutex);
        self->done = true;
        self->changed.notify_all();
        return 0;
    }
    bool WaitUntilDone() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return done; });
    }
};

// A bus that another user (nobody) may join too, and callback contexts that outlive the handles
// (the holder lets every held callback return before they close).
class StrangerFloodTest : public BusOpenToNobodyFixture {
protected:
    void TearDown() override {
        held_.Open();
        answerer_.gate.Open();
        BusOpenToNobodyFixture::TearDown();
    }

    Holder held_;
    Recorder trusted_;
    BulkAnswerer answerer_;
};

TEST_F(StrangerFloodTest, AnotherUsersFloodHoldsUpNeitherTrustedDeliveriesNorTakesThreads) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    TidewireHandle receiver = Open();
    TidewireHandle own = Open();
    Holder& held = held_;
    Recorder& trusted = trusted_;
    // Two subscriptions: a blocked delivery holds up only the later ones of its sender to its
    // own subscription, so each holds one thread.
    constexpr size_t kHolders = 2;
    for (size_t i = 0; i < kHolders; ++i) {
        ASSERT_NE(lib_->subscribe(receiver, &held, &Holder::OnMessage, u"test.flood"), 0u);
    }
    ASSERT_NE(lib_->subscribe(receiver, &trusted, &Recorder::OnMessage, u"test.own"), 0u);
    const size_t threadsBefore = ThreadCount();
    StderrToFile logged;

    // Every one of the stranger's deliveries blocks, as a handler that cannot keep up does.
    const std::string root = this->root();
    zeltest::ChildProgram flood(ZEL_PATH_bus,
                                {"publish", "test.flood", "{\"x\":1}", "--for", "2000"},
                                zeltest::NobodySpawner(root));
    ASSERT_EQ(flood.ReadLine(), "publishing");
    // Two threads serve every other user together.
    ASSERT_TRUE(held.WaitForEntered(2));

    // Meanwhile this process's own messages all arrive, while the flood goes on.
    constexpr size_t kOwn = 20;
    TidewireMessageHeader header = Template();
    for (size_t i = 0; i < kOwn; ++i) {
        ASSERT_EQ(lib_->publish(own, &header, u"test.own", u"own", u"{}"), 0u);
    }
    EXPECT_TRUE(trusted.WaitFor(kOwn, 30s)) << trusted.Count() << " of " << kOwn << " arrived";
    // Two threads for the stranger's callbacks, and each handle's trusted workers, which grow
    // while a loaded machine (or the sanitizers) holds up the reading thread: not one per
    // blocked callback, of which there are thousands.
    EXPECT_LE(ThreadCount(), threadsBefore + 32);
    {
        std::lock_guard lock(held.mutex);
        EXPECT_EQ(held.entered, 2u);
    }

    const std::string sent = flood.ReadLine(60s);
    EXPECT_EQ(flood.Wait(), 0) << sent;
    EXPECT_GT(std::stoull(sent), 32u);
    held.Open();
    for (const Received& message : trusted.Items()) {
        EXPECT_EQ(OriginatorUid(message.header), 0u);
    }
    // The thousands of messages dropped make one line, with their count, once the backlog
    // has drained.
    const std::regex dropped("dropped ([0-9]+) message\\(s\\) from uid 65534: ");
    std::string text;
    for (int i = 0; i < 300 && !std::regex_search(text, dropped); ++i) {
        std::this_thread::sleep_for(100ms);
        text = logged.Text();
    }
    size_t lines = 0;
    uint64_t count = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), dropped);
         it != std::sregex_iterator(); ++it) {
        ++lines;
        count += std::stoull((*it)[1]);
    }
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_GT(count, 32u) << text;
    EXPECT_LE(count, kHolders * std::stoull(sent)) << text;  // counted per delivery
}

TEST_F(StrangerFloodTest, WhatACallbackSendsForAnotherUserTakesThatUsersShareOfTheQueue) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    TidewireHandle receiver = Open();
    TidewireHandle own = Open();
    Recorder& trusted = trusted_;
    ASSERT_NE(lib_->subscribe(own, &trusted, &Recorder::OnMessage, u"test.own"), 0u);
    BulkAnswerer& answerer = answerer_;
    answerer.lib = &lib_;
    answerer.handle = receiver;
    ASSERT_NE(lib_->subscribe(receiver, &answerer, &BulkAnswerer::OnMessage, u"test.ask"), 0u);
    StderrToFile logged;

    const std::string root = this->root();
    zeltest::ChildProgram asker(ZEL_PATH_bus, {"publish", "test.ask", "{}"},
                                zeltest::NobodySpawner(root));
    ASSERT_TRUE(answerer.gate.WaitForEntered(1));
    EXPECT_EQ(asker.Wait(), 0);
    {
        // The daemon takes nothing meanwhile, so the receiver's queue only grows. The answers
        // are that user's load: beyond its share they are dropped, and the callback never
        // waits for the daemon (a trusted sender's 48 MiB would wait for it to read).
        const pid_t daemon = PidIn(root, "pid");
        ASSERT_GT(daemon, 0);
        FrozenProcess stopped(daemon);
        answerer.gate.Open();
        EXPECT_TRUE(answerer.WaitUntilDone()) << "the callback waited for the stopped daemon";
    }
    const std::regex dropped(
        "dropped \"test\\.answer\" for uid 65534: [0-9]+ bytes wait to "
        "be written to the bus, more than other users' share");
    EXPECT_TRUE(std::regex_search(logged.Text(), dropped)) << logged.Text();

    // Once the daemon reads again, the process's own messages still go through at once.
    TidewireMessageHeader header = Template();
    ASSERT_EQ(lib_->publish(receiver, &header, u"test.own", u"own", u"{}"), 0u);
    EXPECT_TRUE(trusted.WaitFor(1, 60s));
    for (const Received& message : trusted.Items()) {
        EXPECT_EQ(OriginatorUid(message.header), 0u);
    }
}

}  // namespace
}  // namespace keelbasetest
