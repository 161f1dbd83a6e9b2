// When callbacks stop: unsubscribe, reply-callback release and close, and who may send as the
// active session. One process is enough for most of these; the bus still runs through the
// daemon.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/BusTestSupport.h"
#include "support/MachineRootFixture.h"

namespace keelbasetest {
namespace {

using BusLifetimeTest = BusFixture;

// The machine admits a second user, "nobody".
using BusTwoUsersTest = BusOpenToNobodyFixture;

// A handler that unsubscribes its own subscription from inside its first call.
struct SelfRemover {
    const TidewireFunctionTable* table;
    TidewireHandle bus;
    std::atomic<uint32_t> id{0};
    std::atomic<int> calls{0};
    std::atomic<uint32_t> status{0xFFFFFFFFu};

    static uint32_t OnMessage(void* context, const TidewireMessageHeader*, const char16_t*,
                              const char16_t*, const char16_t*) {
        auto* self = static_cast<SelfRemover*>(context);
        if (self->calls.fetch_add(1) == 0) {
            self->status = self->table->unsubscribe(self->bus, self->id);
        }
        return 0;
    }
};

TEST_F(BusLifetimeTest, HandlerUnsubscribesItselfWithoutDeadlockAndGetsNothingMore) {
    TidewireHandle bus = Open();
    SelfRemover remover{lib_.table(), bus};
    Recorder marker;
    remover.id = lib_->subscribe(bus, &remover, &SelfRemover::OnMessage, u"test.once");
    ASSERT_NE(remover.id, 0u);
    ASSERT_NE(lib_->subscribe(bus, &marker, &Recorder::OnMessage, u"test.marker"), 0u);
    TidewireMessageHeader header = Template();
    ASSERT_EQ(lib_->publish(bus, &header, u"test.once", u"t", u"1"), 0u);
    // Up to 30 s, as the other waits on the daemon: a loaded machine's sanitizer build may take
    // more than a second to bring the message back.
    for (int i = 0; i < 3000 && remover.status == 0xFFFFFFFFu; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(remover.status, 0u);
    ASSERT_EQ(lib_->publish(bus, &header, u"test.once", u"t", u"2"), 0u);
    ASSERT_EQ(lib_->publish(bus, &header, u"test.marker", u"t", u""), 0u);
    ASSERT_TRUE(marker.WaitFor(1));
    EXPECT_EQ(lib_->close(bus), 0u);
    handles_.clear();
    EXPECT_EQ(remover.calls, 1);
    EXPECT_EQ(lib_->unsubscribe(bus, remover.id), TIDEWIRE_STATUS_INVALID_HANDLE);
}

// A handler that blocks until released, to show that unsubscribe waits for it.
struct LifetimeGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    std::atomic<bool> finished{false};

    static uint32_t OnMessage(void* context, const TidewireMessageHeader*, const char16_t*,
                              const char16_t*, const char16_t*) {
        auto* self = static_cast<LifetimeGate*>(context);
        std::unique_lock lock(self->mutex);
        self->entered = true;
        self->changed.notify_all();
        self->changed.wait(lock, [&] { return self->open; });
        self->finished = true;
        return 0;
    }
};

TEST_F(BusLifetimeTest, UnsubscribeWaitsForTheRunningCallback) {
    TidewireHandle bus = Open();
    LifetimeGate gate;
    const uint32_t id = lib_->subscribe(bus, &gate, &LifetimeGate::OnMessage, u"test.gate");
    ASSERT_NE(id, 0u);
    TidewireMessageHeader header = Template();
    ASSERT_EQ(lib_->publish(bus, &header, u"test.gate", u"t", u""), 0u);
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [&] { return gate.entered; }));
    }
    std::atomic<bool> returned{false};
    std::thread unsubscriber([&] {
        EXPECT_EQ(lib_->unsubscribe(bus, id), 0u);
        returned = true;
        EXPECT_TRUE(gate.finished);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    unsubscriber.join();
    EXPECT_TRUE(returned);
}

TEST_F(BusLifetimeTest, ReleasedReplyCallbackIsNotCalledForEarlierRequests) {
    TidewireHandle bus = Open();
    Recorder replies;
    TidewireMessageHeader header = Template();
    ASSERT_EQ(lib_->request(bus, 1, &replies, &Recorder::OnReply, &header, u"test.nobody", u"t",
                            u"", 100),
              0u);
    EXPECT_EQ(lib_->releaseReplyCallback(bus, &Recorder::OnReply), 0u);
    // A later request with the same callback is served again: it times out normally.
    Recorder later;
    ASSERT_EQ(
        lib_->request(bus, 2, &later, &Recorder::OnReply, &header, u"test.nobody", u"t", u"", 150),
        0u);
    ASSERT_TRUE(later.WaitFor(1));
    EXPECT_EQ(later.Items()[0].replyIndex, 2u);
    EXPECT_EQ(replies.Count(), 0u);
}

TEST_F(BusLifetimeTest, CloseEndsPendingRequestsOnce) {
    TidewireHandle bus = nullptr;
    ASSERT_EQ(lib_->open(&bus), 0u);
    Recorder replies;
    TidewireMessageHeader header = Template();
    ASSERT_EQ(lib_->request(bus, 9, &replies, &Recorder::OnReply, &header, u"test.nobody", u"t",
                            u"", 60000),
              0u);
    EXPECT_EQ(lib_->close(bus), 0u);
    ASSERT_EQ(replies.Count(), 1u);
    EXPECT_EQ(replies.Items()[0].status, TIDEWIRE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(replies.Items()[0].replyIndex, 9u);
    EXPECT_EQ(lib_->close(bus), TIDEWIRE_STATUS_INVALID_HANDLE);
}

// A large message still in the send queue when its publisher closes is written before the
// handle disconnects.
TEST_F(BusLifetimeTest, ALargeMessagePublishedJustBeforeCloseArrives) {
    TidewireHandle receiver = Open();
    TidewireHandle publisher = nullptr;
    ASSERT_EQ(lib_->open(&publisher), 0u);
    Recorder got;
    ASSERT_NE(lib_->subscribe(receiver, &got, &Recorder::OnMessage, u"test.large"), 0u);
    const std::u16string payload(size_t(12) << 20, u'l');  // 24 MiB on the wire
    TidewireMessageHeader header = Template();
    ASSERT_EQ(lib_->publish(publisher, &header, u"test.large", u"test", payload.c_str()), 0u);
    ASSERT_EQ(lib_->close(publisher), 0u);
    ASSERT_TRUE(got.WaitFor(1, 60s));
    EXPECT_EQ(got.Items()[0].payload.size(), payload.size());
}

// The daemon dies (as in a crash) under a request that waits ten minutes for its reply: the
// request fails at once instead of waiting for its time-out, and the handle refuses new ones.
TEST_F(BusLifetimeTest, ALostDaemonEndsPendingRequestsAtOnce) {
    TidewireHandle bus = Open();
    Recorder replies;
    TidewireMessageHeader header = Template();
    ASSERT_EQ(lib_->request(bus, 7, &replies, &Recorder::OnReply, &header, u"test.nobody", u"t",
                            u"", 600000),
              0u);
    std::ifstream pidFile(root() + "/bus/pid");
    pid_t daemon = 0;
    pidFile >> daemon;
    ASSERT_GT(daemon, 1);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);

    ASSERT_TRUE(replies.WaitFor(1, 60s));
    EXPECT_EQ(replies.Items()[0].status, TIDEWIRE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(replies.Items()[0].replyIndex, 7u);
    Recorder later;
    EXPECT_EQ(lib_->request(bus, 8, &later, &Recorder::OnReply, &header, u"test.nobody", u"t", u"",
                            600000),
              TIDEWIRE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lib_->close(bus), 0u);
    handles_.clear();
    EXPECT_EQ(later.Count(), 0u);
    EXPECT_EQ(replies.Count(), 1u);
}

TEST_F(BusLifetimeTest, BadArgumentsAreRefused) {
    TidewireHandle bus = Open();
    TidewireMessageHeader header = Template();
    Recorder sink;
    const std::u16string unpaired(1, char16_t(0xD800));
    EXPECT_EQ(lib_->subscribeFilter(bus, &sink, &Recorder::OnMessage, u"(unbalanced"), 0u);
    EXPECT_EQ(lib_->subscribe(bus, &sink, &Recorder::OnMessage, u""), 0u);
    EXPECT_EQ(lib_->subscribe(bus, &sink, nullptr, u"a"), 0u);
    EXPECT_EQ(lib_->subscribe(bus, &sink, &Recorder::OnMessage, unpaired.c_str()), 0u);
    EXPECT_EQ(lib_->publish(bus, &header, nullptr, u"s", u"p"), TIDEWIRE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(lib_->publish(bus, &header, u"n", nullptr, u"p"), TIDEWIRE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(lib_->publish(bus, &header, u"", u"s", u"p"), TIDEWIRE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(lib_->publish(bus, &header, unpaired.c_str(), u"s", u"p"),
              TIDEWIRE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(lib_->request(bus, 1, &sink, nullptr, &header, u"n", u"s", u"p", 10),
              TIDEWIRE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(lib_->unsubscribe(bus, 12345), TIDEWIRE_STATUS_INVALID_PARAMETER);
    // A null header is the template, and a reply without a bus addressee goes nowhere.
    EXPECT_EQ(lib_->publish(bus, nullptr, u"n", u"s", u"p"), 0u);
    TidewireMessageHeader reply = Template();
    reply.flags = 1u << TIDEWIRE_FLAG_REPLY;
    EXPECT_EQ(lib_->publish(bus, &reply, u"n", u"s", u"p"), 0u);
}

// A request refused for its arguments is refused whatever its timeout: a zero timeout, which
// the timer thread settles at once, must not turn the refusal into success and a time-out
// callback.
TEST_F(BusLifetimeTest, ARefusedRequestIsNeverSettled) {
    TidewireHandle bus = Open();
    TidewireMessageHeader header = Template();
    Recorder replies;
    const std::u16string unpaired(1, char16_t(0xD800));
    for (uint64_t i = 0; i < 200; ++i) {
        EXPECT_EQ(lib_->request(bus, i, &replies, &Recorder::OnReply, &header, u"test.refused",
                                u"s", nullptr, 0),
                  TIDEWIRE_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(lib_->request(bus, i, &replies, &Recorder::OnReply, &header, unpaired.c_str(),
                                u"s", u"p", 0),
                  TIDEWIRE_STATUS_INVALID_PARAMETER);
    }
    // Close runs every callback already queued before it returns.
    EXPECT_EQ(lib_->close(bus), 0u);
    handles_.clear();
    EXPECT_EQ(replies.Count(), 0u);
}

TEST_F(BusTwoUsersTest, OnlyRootMaySendAsTheActiveSession) {
    passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    ::chmod(root().c_str(), 0755);
    Pipe go;
    Peer user([&] {
        go.Read();
        if (!zeltest::BecomeNobody()) {
            return 10;
        }
        TidewireHandle peer = nullptr;
        if (lib_->open(&peer) != 0) {
            return 11;
        }
        TidewireMessageHeader header = Template();
        Recorder replies;
        if (lib_->publishAsActiveSession(peer, &header, u"test.session", u"u", u"active") !=
                TIDEWIRE_STATUS_UNAUTHORIZED ||
            lib_->requestAsActiveSession(peer, 1, &replies, &Recorder::OnReply, &header,
                                         u"test.session", u"u", u"active",
                                         10) != TIDEWIRE_STATUS_UNAUTHORIZED) {
            return 12;
        }
        // An ordinary publication from the same user passes, stamped with its uid.
        if (lib_->publish(peer, &header, u"test.session", u"u", u"plain") != 0) {
            return 13;
        }
        return lib_->close(peer) == 0 ? 0 : 14;
    });
    TidewireHandle bus = Open();
    Recorder received;
    ASSERT_NE(lib_->subscribe(bus, &received, &Recorder::OnMessage, u"test.session"), 0u);
    go.Write("go");
    EXPECT_EQ(user.Wait(), 0);
    const bool arrived = received.WaitFor(1);
    // The handle is closed (its callbacks ended) while the recorder they write into lives.
    EXPECT_EQ(lib_->close(bus), 0u);
    handles_.clear();
    ASSERT_TRUE(arrived);
    const auto items = received.Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].payload, u"plain");
    EXPECT_EQ(OriginatorUid(items[0].header), nobody->pw_uid);
}

// Another user watches the requests of a root process and answers them first: its replies
// must settle nothing. The true reply still arrives, and a request only the other user
// answered times out, once.
TEST_F(BusTwoUsersTest, RepliesFromAnotherUserSettleNoRequest) {
    passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    // Every wait of this test ends early on success; on a loaded machine (sanitizer builds,
    // more test processes than cores) each step of either process can lag by seconds.
    constexpr auto kPatience = std::chrono::seconds(60);
    ::chmod(root().c_str(), 0755);
    Pipe go;
    Pipe ready;
    Pipe done;
    Peer forger([&] {
        go.Read();
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
            return 10;
        }
        TidewireHandle peer = nullptr;
        if (lib_->open(&peer) != 0) {
            return 11;
        }
        Recorder requests;
        if (lib_->subscribe(peer, &requests, &Recorder::OnMessage, u"test.ask") == 0) {
            return 12;
        }
        ready.Write("ready");
        if (!requests.WaitFor(2, kPatience)) {
            return 13;
        }
        for (const auto& request : requests.Items()) {
            if (PublishReply(lib_.table(), peer, request.header, u"test.ask", u"forged") != 0) {
                return 14;
            }
        }
        // Sent after the forged replies over the same connection, so it arrives after them.
        TidewireMessageHeader header = Template();
        if (lib_->publish(peer, &header, u"test.forged", u"u", u"") != 0) {
            return 15;
        }
        // Stays on the bus until the test has the marker, so the marker's stamp never depends
        // on how soon the bus's credentials registry answers for a sender that has left.
        done.Read();
        return lib_->close(peer) == 0 ? 0 : 16;
    });
    TidewireHandle requester = Open();
    TidewireHandle replier = Open();
    Recorder asked;
    Recorder forged;
    Recorder replies;
    ASSERT_NE(lib_->subscribe(replier, &asked, &Recorder::OnMessage, u"test.ask"), 0u);
    ASSERT_NE(lib_->subscribe(requester, &forged, &Recorder::OnMessage, u"test.forged"), 0u);
    go.Write("go");
    ASSERT_EQ(ready.Read(), "ready");
    TidewireMessageHeader header = Template();
    ASSERT_EQ(lib_->request(requester, 1, &replies, &Recorder::OnReply, &header, u"test.ask", u"t",
                            u"nobody true answers", 1000),
              0u);
    // The request the replier answers outlives every wait before its answer.
    ASSERT_EQ(lib_->request(requester, 2, &replies, &Recorder::OnReply, &header, u"test.ask", u"t",
                            u"root answers", 300000),
              0u);
    // The marker comes only once the other user has seen both requests and answered them; its
    // exit code says which of its steps failed when the marker does not come.
    const bool marked = forged.WaitFor(1, kPatience);
    done.Write("done");
    EXPECT_EQ(forger.Wait(), 0);
    ASSERT_TRUE(marked);
    // The replier saw both requests and the forger's two non-reply copies.
    ASSERT_TRUE(asked.WaitFor(4, kPatience));
    auto requestWith = [&](const std::u16string& payload) {
        for (const auto& item : asked.Items()) {
            if (item.payload == payload) {
                return item.header;
            }
        }
        ADD_FAILURE() << "no request with that payload";
        return Template();
    };
    // The forged replies arrived before the marker and were dropped: only the timeout is due.
    for (const auto& item : replies.Items()) {
        EXPECT_EQ(item.replyIndex, 1u);
        EXPECT_EQ(item.status, TIDEWIRE_STATUS_TIMEOUT);
    }
    ASSERT_EQ(
        PublishReply(lib_.table(), replier, requestWith(u"root answers"), u"test.ask", u"true"),
        0u);
    ASSERT_TRUE(replies.WaitFor(2, kPatience));
    // A later trusted reply to the timed-out request changes nothing.
    ASSERT_EQ(PublishReply(lib_.table(), replier, requestWith(u"nobody true answers"), u"test.ask",
                           u"late"),
              0u);
    ASSERT_EQ(lib_->publish(replier, &header, u"test.forged", u"t", u""), 0u);
    ASSERT_TRUE(forged.WaitFor(2, kPatience));
    auto items = replies.Items();
    ASSERT_EQ(items.size(), 2u);
    std::sort(items.begin(), items.end(),
              [](const Received& a, const Received& b) { return a.replyIndex < b.replyIndex; });
    EXPECT_EQ(items[0].status, TIDEWIRE_STATUS_TIMEOUT);
    EXPECT_EQ(items[0].payload, u"");
    EXPECT_EQ(items[1].status, 0u);
    EXPECT_EQ(items[1].payload, u"true");
    EXPECT_EQ(OriginatorUid(items[1].header), 0u);
    // The recorders end with this scope: the handles (and their callbacks still due, such as
    // the replier's own copy of the late reply) end first.
    EXPECT_EQ(lib_->close(requester), 0u);
    EXPECT_EQ(lib_->close(replier), 0u);
    handles_.clear();
}

// Answers a request with a reply and its non-reply copy, and notes when the first and the last
// answer went out.
struct Answerer {
    const TidewireFunctionTable* table = nullptr;
    TidewireHandle bus = nullptr;
    std::mutex mutex;
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
    size_t answered = 0;

    static uint32_t OnMessage(void* context, const TidewireMessageHeader* header, const char16_t*,
                              const char16_t*, const char16_t*) {
        auto* self = static_cast<Answerer*>(context);
        const uint32_t status = PublishReply(self->table, self->bus, *header, u"test.answer", u"a");
        std::lock_guard lock(self->mutex);
        self->last = std::chrono::steady_clock::now();
        if (self->answered++ == 0) {
            self->first = self->last;
        }
        return status;
    }
    // The whole seconds between the first answer and the last.
    long long Seconds() {
        std::lock_guard lock(mutex);
        return std::chrono::duration_cast<std::chrono::seconds>(last - first).count();
    }
};

// A root process answers another user's requests. Each answer reaches the asker, addressed to
// it alone; the copies, which the root process's subscribers trust as its own messages, go out
// at most 16 a second for that user, however fast it asks.
TEST_F(BusTwoUsersTest, AnswersToAnotherUserReachItButTheirCopiesAreBounded) {
    constexpr size_t kAsked = 100;
    constexpr auto kPatience = std::chrono::seconds(60);
    passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    ::chmod(root().c_str(), 0755);
    Pipe go;
    Peer asker([&] {
        go.Read();
        if (!zeltest::BecomeNobody()) {
            return 10;
        }
        TidewireHandle peer = nullptr;
        if (lib_->open(&peer) != 0) {
            return 11;
        }
        Recorder replies;
        // One at a time: the replier takes a bounded backlog of another user's requests.
        for (size_t i = 0; i < kAsked; ++i) {
            TidewireMessageHeader header = Template();
            if (lib_->request(peer, i, &replies, &Recorder::OnReply, &header, u"test.ask", u"u",
                              u"q", 300000) != 0) {
                return 12;
            }
            if (!replies.WaitFor(i + 1, kPatience)) {
                return 13;
            }
        }
        for (const auto& reply : replies.Items()) {
            if (reply.status != 0 || reply.name != u"test.answer" ||
                OriginatorUid(reply.header) != 0) {
                return 14;
            }
        }
        return lib_->close(peer) == 0 ? 0 : 15;
    });
    TidewireHandle replier = Open();
    TidewireHandle observer = Open();
    Answerer answerer;
    answerer.table = lib_.table();
    answerer.bus = replier;
    Recorder copies;
    ASSERT_NE(lib_->subscribe(replier, &answerer, &Answerer::OnMessage, u"test.ask"), 0u);
    ASSERT_NE(lib_->subscribe(observer, &copies, &Recorder::OnMessage, u"test.answer"), 0u);
    go.Write("go");
    EXPECT_EQ(asker.Wait(), 0);
    // Copies still go out, as copies; a window of a second starts at the first copy of it, so
    // the answers' span of whole seconds touches at most that many and two more.
    EXPECT_TRUE(copies.WaitFor(1, kPatience));
    EXPECT_LE(copies.Count(), size_t(16 * (answerer.Seconds() + 2)));
    for (const auto& copy : copies.Items()) {
        EXPECT_FALSE(tidewire::TestFlag(copy.header, TIDEWIRE_FLAG_REPLY));
        EXPECT_EQ(OriginatorUid(copy.header), 0u);
    }
    EXPECT_EQ(lib_->close(replier), 0u);
    EXPECT_EQ(lib_->close(observer), 0u);
    handles_.clear();
}

}  // namespace
}  // namespace keelbasetest
