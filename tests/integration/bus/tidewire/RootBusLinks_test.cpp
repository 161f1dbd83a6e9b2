// A root handle's two links, the root bus and the shared bus: root's work never waits for the
// shared daemon, which a user the bus is open to can keep from accepting (and which no other user
// can reach: the kernel refuses them its socket); and a handle that loses either daemon says so,
// never dropping messages while it seems to go on.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/Bus.h"
#include "core/ReplyConvention.h"
#include "support/BusTestSupport.h"
#include "support/HeldConnects.h"
#include "support/SocketsTo.h"
#include "support/ProgramRunner.h"

namespace keelbasetest {
namespace {

using Clock = std::chrono::steady_clock;

// Counts deliveries.
struct TickCounter {
    std::atomic<size_t> count{0};
    static uint32_t OnMessage(void* data, const TidewireMessageHeader*, const char16_t*,
                              const char16_t*, const char16_t*) {
        ++static_cast<TickCounter*>(data)->count;
        return 0;
    }
    bool WaitFor(size_t wanted, std::chrono::seconds limit = 60s) {
        const auto end = Clock::now() + limit;
        while (count.load() < wanted && Clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
        return count.load() >= wanted;
    }
};

// Answers "test.ask" with its payload, on the handle it is given.
struct LinkAnswerer {
    const TidewireFunctionTable* table = nullptr;
    TidewireHandle bus = nullptr;
    static uint32_t OnAsk(void* data, const TidewireMessageHeader* request, const char16_t*,
                          const char16_t*, const char16_t* payload) {
        auto* self = static_cast<LinkAnswerer*>(data);
        TidewireMessageHeader reply = tidewire::ReplyHeaderFor(*request);
        return self->table->publish(self->bus, &reply, u"test.answer", u"root", payload);
    }
};

int PidInFile(const std::string& file) {
    std::ifstream in(file);
    int pid = 0;
    in >> pid;
    return pid;
}

using zeltest::SocketsTo;

using RootBusLinksTest = RootBusFixture;

TEST_F(RootBusLinksTest, TheKernelRefusesTheSharedSocketToUsersTheBusIsNotOpenTo) {
    struct stat folder {};
    ASSERT_EQ(::stat(SocketFolder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_mode & 07777, 0710u);
    struct Case {
        uid_t uid;
        const char* expected;
    };
    const Case cases[] = {{zeltest::kNobodyId, "connected"},
                          {zeltest::kNobodyId - 1, "refused 13"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        Pipe result;
        Peer other([&] {
            if (!zeltest::BecomeUser(c.uid)) {
                return 90;
            }
            const int fd = zeltest::ConnectWithoutWaiting(SocketFolder() + "/socket");
            result.Write(fd >= 0 ? "connected" : "refused " + std::to_string(errno));
            return 0;
        });
        EXPECT_EQ(result.Read(), c.expected);
        EXPECT_EQ(other.Wait(), 0);
    }
}

// A user the bus is open to holds the shared daemon's accepting (thousands of connects that never
// authenticate): root's handles open, ask and are answered on the root bus, in-process and by the
// bus tool, within seconds.
TEST_F(RootBusLinksTest, RootsWorkFinishesWhileAUserHoldsConnectsThatNeverAuthenticate) {
    Pipe ready;
    Peer holder([&] {
        return zeltest::HoldConnectsThatNeverAuthenticate(
            SocketFolder() + "/socket", zeltest::kNobodyId, 6000, [&] { ready.Write("held"); });
    });
    ASSERT_EQ(ready.Read(), "held");

    const auto start = Clock::now();
    TidewireHandle server = Open();
    TidewireHandle asker = Open();
    LinkAnswerer answerer{lib_.table(), server};
    ASSERT_NE(lib_->subscribe(server, &answerer, &LinkAnswerer::OnAsk, u"test.ask"), 0u);
    Recorder answers;
    TidewireMessageHeader header = Template();
    ASSERT_EQ(lib_->request(asker, 1, &answers, &Recorder::OnReply, &header, u"test.ask", u"root",
                            u"in-process", 30000),
              0u);
    ASSERT_TRUE(answers.WaitFor(1, 30s));
    EXPECT_EQ(answers.Items()[0].status, 0u);
    EXPECT_EQ(answers.Items()[0].payload, u"in-process");

    std::string output;
    const std::string noInput;
    EXPECT_EQ(
        zeltest::RunProgram(ZEL_PATH_bus, {"request", "test.ask", "by-tool", "--timeout", "30000"},
                            &output, &noInput),
        0)
        << output;
    EXPECT_NE(output.find("by-tool"), std::string::npos) << output;
    lib_->close(asker);
    lib_->close(server);
    handles_.clear();
    // Far less than the minutes the held daemon would cost; generous for a loaded machine.
    EXPECT_LT(Clock::now() - start, 40s);
    ::kill(holder.pid(), SIGKILL);
    holder.Wait();
}

// The root daemon stopped under long-lived handles: the root publisher and the root watcher each
// report the bus lost (their publishes fail), and the non-root watcher has every message the
// publisher reported sent. Nothing logs that a handle goes on.
TEST_F(RootBusLinksTest, AHandleThatLosesTheRootDaemonSaysSoAndNothingIsDroppedMeanwhile) {
    Pipe ready, expected, report;
    Peer user([&] {
        if (!zeltest::BecomeUser(zeltest::kNobodyId)) {
            return 90;
        }
        TidewireHandle bus = OpenInPeer();
        TickCounter ticks;
        if (bus == nullptr ||
            lib_->subscribe(bus, &ticks, &TickCounter::OnMessage, u"test.tick") == 0) {
            return 1;
        }
        ready.Write("ready");
        const size_t wanted = std::stoul(expected.Read());
        ticks.WaitFor(wanted);
        report.Write(std::to_string(ticks.count.load()));
        return lib_->close(bus) == 0 ? 0 : 3;
    });
    ASSERT_EQ(ready.Read(), "ready");
    StderrToFile logged;

    TidewireHandle watcher = Open();
    TidewireHandle publisher = Open();
    TickCounter seen;
    ASSERT_NE(lib_->subscribe(watcher, &seen, &TickCounter::OnMessage, u"test.tick"), 0u);
    TidewireMessageHeader header = Template();
    constexpr size_t kBefore = 100;
    for (size_t i = 0; i < kBefore; ++i) {
        ASSERT_EQ(lib_->publish(publisher, &header, u"test.tick", u"root", u"{}"), 0u);
    }
    ASSERT_TRUE(seen.WaitFor(kBefore));

    const int daemon = PidInFile(root() + "/bus/root/pid");
    ASSERT_GT(daemon, 1);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    // The publisher goes on publishing until it reports the bus lost.
    size_t sent = kBefore;
    uint32_t status = 0;
    for (const auto end = Clock::now() + 30s; Clock::now() < end;) {
        status = lib_->publish(publisher, &header, u"test.tick", u"root", u"{}");
        if (status != 0) {
            break;
        }
        ++sent;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(status, 0u) << "the publisher never reported the lost root bus";
    // The root watcher, which can no longer hear root's messages, reports it as well.
    uint32_t watcherStatus = 0;
    for (const auto end = Clock::now() + 30s; Clock::now() < end && watcherStatus == 0;) {
        watcherStatus = lib_->publish(watcher, &header, u"test.probe", u"root", u"{}");
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(watcherStatus, 0u);
    // The other user's watcher had everything the publisher said it sent.
    expected.Write(std::to_string(sent));
    EXPECT_EQ(report.Read(), std::to_string(sent));
    EXPECT_EQ(user.Wait(), 0);

    const std::string log = logged.Text();
    EXPECT_NE(
        log.find("the root bus closed this handle's connection: this handle has lost the bus"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("goes on"), std::string::npos) << log;
}

// What a root handle publishes while the shared bus has not taken it (here its daemon is frozen)
// waits for it in order, 32 MiB at most: root's receivers have everything from the root bus at
// once, past the bound a message is left out of the wait with a line, and what waited reaches
// another user's subscriber once the shared bus takes the handle.
TEST_F(RootBusLinksTest, WhatWaitsForTheSharedBusIsBoundedAndGoesOutWhenItJoins) {
    constexpr size_t kMessages = 3;
    Pipe ready, report;
    Peer user([&] {
        if (!zeltest::BecomeUser(zeltest::kNobodyId)) {
            return 90;
        }
        TidewireHandle bus = OpenInPeer();
        Recorder kept;
        if (bus == nullptr ||
            lib_->subscribe(bus, &kept, &Recorder::OnMessage, u"test.kept") == 0) {
            return 1;
        }
        ready.Write("ready");
        // The small last one, and a large one that waited (this handle takes at most 16 MiB of a
        // sender it has not looked up yet, so of the two kept it may drop one as it reads).
        const auto seenBoth = [&] {
            bool end = false, large = false;
            for (const Received& item : kept.Items()) {
                (item.payload == u"end" ? end : large) = true;
            }
            return end && large;
        };
        for (const auto end = Clock::now() + 120s; !seenBoth() && Clock::now() < end;) {
            kept.WaitFor(kept.Count() + 1, 1s);
        }
        report.Write(seenBoth() ? "both" : "not both");
        return lib_->close(bus) == 0 ? 0 : 3;
    });
    ASSERT_EQ(ready.Read(), "ready");
    const int daemon = PidInFile(root() + "/bus/pid");
    ASSERT_GT(daemon, 1);
    // The frozen daemon never answers the join's greeting: it must not time out meanwhile.
    ::setenv("TIDEWIRE_DAEMON_CALL_TIMEOUT_MS", "120000", 1);
    StderrToFile logged;
    TidewireHandle watcher = nullptr;
    TidewireHandle publisher = nullptr;
    TickCounter seen;
    {
        FrozenProcess frozen(daemon);
        watcher = Open();
        publisher = Open();
        ::unsetenv("TIDEWIRE_DAEMON_CALL_TIMEOUT_MS");
        ASSERT_NE(lib_->subscribe(watcher, &seen, &TickCounter::OnMessage, u"test.kept"), 0u);
        TidewireMessageHeader header = Template();
        // Each 12 MiB as the bus carries it: two fit in what may wait, the third does not.
        const std::u16string payload(size_t(6) << 20, u'k');
        for (size_t i = 0; i < kMessages; ++i) {
            ASSERT_EQ(lib_->publish(publisher, &header, u"test.kept", u"root", payload.c_str()),
                      0u);
        }
        EXPECT_TRUE(seen.WaitFor(kMessages));
    }
    TidewireMessageHeader header = Template();
    ASSERT_EQ(lib_->publish(publisher, &header, u"test.kept", u"root", u"end"), 0u);
    EXPECT_EQ(report.Read(), "both");
    EXPECT_EQ(user.Wait(), 0);
    const std::string log = logged.Text();
    EXPECT_NE(log.find("did not keep \"test.kept\" for the shared bus"), std::string::npos) << log;
}

// A root handle looks another user's senders up at the shared bus's registry over the root bus,
// so the answer never waits at the shared daemon, where whatever other users send the process
// queues ahead of it (here that daemon is frozen: asked there, the look-up would find nothing).
TEST_F(RootBusLinksTest, ARootHandleLooksUpAnotherUsersSenderWithoutTheSharedDaemon) {
    Pipe named, done;
    Peer user([&] {
        if (!zeltest::BecomeUser(zeltest::kNobodyId)) {
            return 90;
        }
        std::unique_ptr<tidewire::Bus> bus = tidewire::Bus::Open();
        if (bus == nullptr) {
            return 1;
        }
        named.Write(bus->UniqueName());
        done.Read();
        return bus->Close() == 0 ? 0 : 3;
    });
    const std::string name = named.Read();
    ASSERT_EQ(name.rfind(":1.", 0), 0u) << name;
    // Asked at the frozen daemon, a look-up would end after this long with nothing.
    ::setenv("TIDEWIRE_DAEMON_CALL_TIMEOUT_MS", "2000", 1);
    std::unique_ptr<tidewire::Bus> receiver = tidewire::Bus::Open();
    ::unsetenv("TIDEWIRE_DAEMON_CALL_TIMEOUT_MS");
    ASSERT_NE(receiver, nullptr);
    ASSERT_TRUE(receiver->OnSharedBus());
    {
        FrozenProcess frozen(PidInFile(root() + "/bus/pid"));
        const std::optional<tidewire::PeerIdentity> peer = receiver->LookupPeer(name);
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(peer->uid, uint32_t(zeltest::kNobodyId));
        EXPECT_EQ(peer->pid, uint32_t(user.pid()));
    }
    done.Write("done");
    EXPECT_EQ(user.Wait(), 0);
    EXPECT_EQ(receiver->Close(), 0u);
}

// A root handle whose listener the shared bus closed has lost the bus: it says so, and a later
// subscription from a user is refused rather than given a rule on the dead connection.
TEST_F(RootBusLinksTest, AHandleWhoseListenerIsClosedHasLostTheBus) {
    std::unique_ptr<tidewire::Bus> bus = tidewire::Bus::Open();
    ASSERT_NE(bus, nullptr);
    ASSERT_TRUE(bus->OnSharedBus());
    const std::set<int> before = SocketsTo(SocketFolder() + "/socket");
    Recorder states;
    ASSERT_NE(
        bus->SubscribeFromUser(&states, &Recorder::OnMessage, u"test.state", zeltest::kNobodyId),
        0u);
    ASSERT_FALSE(bus->ListenerName().empty());
    std::set<int> listener = SocketsTo(SocketFolder() + "/socket");
    for (int fd : before) {
        listener.erase(fd);
    }
    ASSERT_EQ(listener.size(), 1u);
    StderrToFile logged;
    // The daemon's side of the listener ends as the daemon would end it.
    ASSERT_EQ(::shutdown(*listener.begin(), SHUT_RDWR), 0);
    for (const auto end = Clock::now() + 30s; !bus->Lost() && Clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(bus->Lost());
    EXPECT_EQ(
        bus->SubscribeFromUser(&states, &Recorder::OnMessage, u"test.later", zeltest::kNobodyId),
        0u);
    TidewireMessageHeader header = Template();
    EXPECT_NE(bus->Publish(&header, u"test.tick", u"root", u"{}", false), 0u);
    EXPECT_EQ(bus->Close(), 0u);
    const std::string log = logged.Text();
    EXPECT_NE(
        log.find("the shared bus closed this handle's listener: this handle has lost the bus"),
        std::string::npos)
        << log;
}

// A root handle opened while the machine's root daemon is gone fails as one that lost the bus,
// rather than join the shared bus alone, where other users' messages may crowd out root's.
TEST_F(RootBusLinksTest, ARootHandleOpenedWhileTheRootDaemonIsGoneFails) {
    const int daemon = PidInFile(root() + "/bus/root/pid");
    ASSERT_GT(daemon, 1);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    for (const auto end = Clock::now() + 30s; ::kill(daemon, 0) == 0 && Clock::now() < end;) {
        std::this_thread::sleep_for(10ms);
    }
    StderrToFile logged;
    TidewireHandle handle = nullptr;
    EXPECT_NE(lib_->open(&handle), 0u);
    EXPECT_EQ(handle, nullptr);
    if (handle != nullptr) {
        lib_->close(handle);
    }
    const std::string log = logged.Text();
    EXPECT_NE(log.find("refused the connection: this handle has lost the bus"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("uses the shared bus alone"), std::string::npos) << log;
}

// `bus watch` that loses either daemon ends with exit 1 and says why, rather than run on
// receiving nothing.
class WatchLossTest : public RootBusFixture, public testing::WithParamInterface<const char*> {};

TEST_P(WatchLossTest, AWatchThatLosesTheBusEndsWithItsReason) {
    zeltest::ChildProgram watch(ZEL_PATH_bus, {"watch", "test.tick", "--timeout", "60000"}, true);
    ASSERT_EQ(watch.ReadLine(), "bus: watching");
    const int daemon = PidInFile(root() + GetParam());
    ASSERT_GT(daemon, 1);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    std::string output;
    for (std::string line = watch.ReadLine(90s); line != "<closed>" && line != "<timeout>";
         line = watch.ReadLine(90s)) {
        output += line + "\n";
    }
    EXPECT_EQ(watch.Wait(), 1) << output;
    EXPECT_NE(output.find("bus: stopped watching after 0 messages: this process lost the bus ("),
              std::string::npos)
        << output;
}

INSTANTIATE_TEST_SUITE_P(EitherDaemon, WatchLossTest, testing::Values("/bus/root/pid", "/bus/pid"));

}  // namespace
}  // namespace keelbasetest
