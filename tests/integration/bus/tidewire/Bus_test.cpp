// The bus across processes: a real dbus-daemon per test machine, peers in forked processes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "support/BusTestSupport.h"
#include "core/Sessions.h"
#include "support/MachineRootFixture.h"

namespace keelbasetest {
namespace {

// The status a request's callback receives when no reply arrives within the request's timeout; the
// two timeout tests compare against it.
constexpr uint32_t kTimeout = 0x8000000Du;

using BusTest = BusFixture;

// A peer that answers "test.ping" with "test.pong" (reply, then non-reply copy) after an
// optional delay, until the test tells it to stop.
struct Responder {
    // Kept so the handler, which gets only the context pointer, can publish its reply on the same
    // connection it was delivered on.
    const TidewireFunctionTable* table;
    TidewireHandle bus;
    std::chrono::milliseconds delay;

    // Runs on the bus's delivery thread, so the delay holds up that delivery. The reply echoes the
    // request's payload after "pong:", so {"n":1} becomes pong:{"n":1}. The request's header goes
    // to PublishReply so the answer can be tied back to the request.
    static uint32_t OnPing(void* context, const TidewireMessageHeader* header, const char16_t*,
                           const char16_t*, const char16_t* payload) {
        auto* self = static_cast<Responder*>(context);
        std::this_thread::sleep_for(self->delay);
        const std::u16string answer = std::u16string(u"pong:") + payload;
        return PublishReply(self->table, self->bus, *header, u"test.pong", answer.c_str());
    }
};

// The exit codes 1, 2 and 3 tell the test which step failed in the forked peer. open and close
// report success as 0, while subscribe returns a nonzero id on success. "ready" is written only
// after the subscription exists, so the test's request cannot arrive before it. The peer then
// blocks on stop and stays connected until the test lets it go.
int RunResponder(const TidewireFunctionTable* table, Pipe& ready, Pipe& stop,
                 std::chrono::milliseconds delay) {
    TidewireHandle bus = nullptr;
    if (table->open(&bus) != 0) {
        return 1;
    }
    Responder responder{table, bus, delay};
    if (table->subscribe(bus, &responder, &Responder::OnPing, u"test.ping") == 0) {
        return 2;
    }
    ready.Write("ready");
    stop.Read();
    return table->close(bus) == 0 ? 0 : 3;
}

TEST_F(BusTest, RequestGetsOneReplyFromAnotherProcessAndTheCopyReachesSubscribers) {
    Pipe ready, stop;
    Peer responder([&] { return RunResponder(lib_.table(), ready, stop, 0ms); });
    ASSERT_EQ(ready.Read(), "ready");

    TidewireHandle requester = Open();
    TidewireHandle observer = Open();
    Recorder copies;
    // The observer subscribes before the request is sent, so the non-reply copy cannot arrive
    // before anyone listens for it.
    ASSERT_NE(lib_->subscribe(observer, &copies, &Recorder::OnMessage, u"test.pong"), 0u);

    Recorder replies;
    TidewireMessageHeader header = Template();
    // The 7 is an index the caller chooses; the reply callback gets it back unchanged, as checked
    // below. The last argument is the timeout in milliseconds.
    ASSERT_EQ(lib_->request(requester, 7, &replies, &Recorder::OnReply, &header, u"test.ping",
                            u"tester", u"{\"n\":1}", 5000),
              0u);
    ASSERT_TRUE(replies.WaitFor(1));
    ASSERT_TRUE(copies.WaitFor(1));

    const Received reply = replies.Items()[0];
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.replyIndex, 7u);
    EXPECT_EQ(reply.name, u"test.pong");
    EXPECT_EQ(reply.sender, u"peer");
    EXPECT_EQ(reply.payload, u"pong:{\"n\":1}");
    EXPECT_TRUE(reply.header.flags & (1u << TIDEWIRE_FLAG_REPLY));
    // The originator fields come from the bus, not the sender, so the pid matches the forked
    // responder.
    EXPECT_EQ(OriginatorPid(reply.header), uint32_t(responder.pid()));
    EXPECT_NE(+reply.header.inReplyToId, 0u);

    const Received copy = copies.Items()[0];
    EXPECT_FALSE(copy.header.flags & (1u << TIDEWIRE_FLAG_REPLY));
    EXPECT_TRUE(copy.header.flags & (1u << TIDEWIRE_FLAG_NON_REPLY_COPY));
    EXPECT_EQ(+copy.header.inReplyToId, 0u);
    EXPECT_EQ(copy.payload, u"pong:{\"n\":1}");

    // The copy did not settle the request a second time.
    stop.Write("stop");
    EXPECT_EQ(responder.Wait(), 0);
    EXPECT_EQ(replies.Count(), 1u);
}

// A reply that announces its non-reply copy travels once, as reply and copy; the copy its
// publisher then sends is not delivered a second time, while any other message still is.
TEST_F(BusTest, EachSubscriberGetsTheCopyOfAReplyOnce) {
    // One responder per case, each in its own forked process, so no state leaks from one case to
    // the next.
    struct Case {
        const char* what;
        size_t payloadUnits;
        bool copyDiffers;          // the publisher follows the reply with another message
        bool requesterSubscribes;  // the requester also subscribes to the reply's name
    };
    const Case cases[] = {
        {"small reply", 16, false, false},
        {"reply too large to travel as its copy", 40000, false, false},
        {"requester subscribed too", 16, false, true},
        {"message after the reply differs from it", 16, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A payload of payloadUnits 'r' characters. Deliveries are told apart by comparing whole
        // payloads with it.
        const std::u16string answer(c.payloadUnits, u'r');
        Pipe ready, stop;
        Peer responder([&] {
            struct Context {
                const TidewireFunctionTable* table;
                TidewireHandle bus;
                const std::u16string* answer;
                bool copyDiffers;
            };
            TidewireHandle bus = OpenInPeer();
            Context context{lib_.table(), bus, &answer, c.copyDiffers};
            // The lambda captures nothing, so it converts to the plain function pointer subscribe
            // takes. It publishes three times: the reply, announced as having a non-reply copy;
            // the same header as an ordinary message; then "end" with a fresh header. Statuses are
            // ORed together, so any failure shows as nonzero.
            auto onPing = [](void* data, const TidewireMessageHeader* request, const char16_t*,
                             const char16_t*, const char16_t*) -> uint32_t {
                auto* self = static_cast<Context*>(data);
                TidewireMessageHeader reply = tidewire::ReplyHeaderFor(*request);
                tidewire::SetFlag(reply, TIDEWIRE_FLAG_NON_REPLY_COPY, true);
                const char16_t* text = self->answer->c_str();
                uint32_t status =
                    self->table->publish(self->bus, &reply, u"test.pong", u"peer", text);
                // With the reply flag cleared and inReplyToId zeroed, the second publication looks
                // like any other message. The bus must recognise it as the announced copy and drop
                // it, unless copyDiffers changed its payload to "other".
                tidewire::SetFlag(reply, TIDEWIRE_FLAG_REPLY, false);
                reply.inReplyToId = 0;
                status |= self->table->publish(self->bus, &reply, u"test.pong", u"peer",
                                               self->copyDiffers ? u"other" : text);
                TidewireMessageHeader end = Template();
                return status |
                       self->table->publish(self->bus, &end, u"test.pong", u"peer", u"end");
            };
            if (bus == nullptr || lib_->subscribe(bus, &context, onPing, u"test.ping") == 0) {
                return 1;
            }
            ready.Write("ready");
            stop.Read();
            return lib_->close(bus) == 0 ? 0 : 2;
        });
        ASSERT_EQ(ready.Read(), "ready");

        TidewireHandle requester = OpenInPeer();
        TidewireHandle observer = OpenInPeer();
        ASSERT_NE(requester, nullptr);
        ASSERT_NE(observer, nullptr);
        Recorder observed, ownCopies, replies;
        ASSERT_NE(lib_->subscribe(observer, &observed, &Recorder::OnMessage, u"test.pong"), 0u);
        if (c.requesterSubscribes) {
            ASSERT_NE(lib_->subscribe(requester, &ownCopies, &Recorder::OnMessage, u"test.pong"),
                      0u);
        }
        TidewireMessageHeader header = Template();
        ASSERT_EQ(lib_->request(requester, 1, &replies, &Recorder::OnReply, &header, u"test.ping",
                                u"tester", u"", 10000),
                  0u);
        ASSERT_TRUE(replies.WaitFor(1, 30s));
        // "end" comes last from the responder's connection, so a second copy would have arrived
        // with it; closing the handles runs every delivery that arrived.
        const size_t expected = c.copyDiffers ? 3 : 2;
        ASSERT_TRUE(observed.WaitFor(expected, 30s));
        if (c.requesterSubscribes) {
            ASSERT_TRUE(ownCopies.WaitFor(expected, 30s));
        }
        stop.Write("stop");
        EXPECT_EQ(responder.Wait(), 0);
        // Both handles are closed before Items() is read, so the recorded lists can no longer
        // grow.
        EXPECT_EQ(lib_->close(observer), 0u);
        EXPECT_EQ(lib_->close(requester), 0u);

        const Received reply = replies.Items()[0];
        EXPECT_EQ(reply.status, 0u);
        EXPECT_TRUE(reply.payload == answer);
        EXPECT_TRUE(reply.header.flags & (1u << TIDEWIRE_FLAG_REPLY));
        EXPECT_NE(+reply.header.inReplyToId, 0u);
        // The requester's own recorder is checked only when it subscribed; nullptr marks the
        // skipped slot.
        for (Recorder* recorder : {&observed, c.requesterSubscribes ? &ownCopies : nullptr}) {
            if (recorder == nullptr) {
                continue;
            }
            const auto items = recorder->Items();
            ASSERT_EQ(items.size(), expected);
            size_t copies = 0;
            for (const Received& item : items) {
                EXPECT_FALSE(item.header.flags & (1u << TIDEWIRE_FLAG_REPLY));
                EXPECT_EQ(+item.header.inReplyToId, 0u);
                // Only the reply's text counts here. "other" and "end" never match a run of 'r's,
                // so exactly one copy per subscriber proves the duplicate was dropped.
                copies += item.payload == answer ? 1 : 0;
            }
            EXPECT_EQ(copies, 1u);
        }
        EXPECT_EQ(replies.Count(), 1u);
    }
}

// No peer subscribes to test.nobody, so only the timeout can end the request.
TEST_F(BusTest, UnansweredRequestCallsBackOnceWithTimeout) {
    TidewireHandle bus = Open();
    Recorder replies;
    TidewireMessageHeader header = Template();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(lib_->request(bus, 3, &replies, &Recorder::OnReply, &header, u"test.nobody",
                            u"tester", u"", 200),
              0u);
    ASSERT_TRUE(replies.WaitFor(1));
    // Shows the callback did not fire before the 200 ms timeout had run.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    const Received reply = replies.Items()[0];
    // A timeout still returns the caller's index 3, with an empty name and payload.
    EXPECT_EQ(reply.status, kTimeout);
    EXPECT_EQ(reply.replyIndex, 3u);
    EXPECT_EQ(reply.name, u"");
    EXPECT_EQ(reply.payload, u"");
}

TEST_F(BusTest, ReplyAfterTheTimeoutDoesNotCallBackAgain) {
    Pipe ready, stop;
    // The responder waits 400 ms before answering, twice the 200 ms timeout below, so its reply
    // always comes late.
    Peer responder([&] { return RunResponder(lib_.table(), ready, stop, 400ms); });
    ASSERT_EQ(ready.Read(), "ready");
    TidewireHandle bus = Open();
    Recorder copies;
    ASSERT_NE(lib_->subscribe(bus, &copies, &Recorder::OnMessage, u"test.pong"), 0u);

    Recorder replies;
    TidewireMessageHeader header = Template();
    ASSERT_EQ(lib_->request(bus, 1, &replies, &Recorder::OnReply, &header, u"test.ping", u"t",
                            u"late", 200),
              0u);
    // The copy is sent after the reply, so its arrival means the late reply has already passed
    // through this process.
    ASSERT_TRUE(copies.WaitFor(1));  // the late reply has been sent and its copy arrived
    stop.Write("stop");
    EXPECT_EQ(responder.Wait(), 0);
    // One callback holding the timeout status: the late reply did not produce a second one.
    ASSERT_EQ(replies.Count(), 1u);
    EXPECT_EQ(replies.Items()[0].status, kTimeout);
}

TEST_F(BusTest, FilterMatchesTheWholeNameAndExactMatchesCase) {
    Pipe go, done;
    // The publisher waits for go so that both subscriptions exist before anything is published.
    Peer publisher([&] {
        go.Read();
        TidewireHandle peer = OpenInPeer();
        TidewireMessageHeader header = Template();
        // Against the filter, the first name fails because of its leading 'x', the second because
        // of case, and the third because it is not a Dismissed name. Only the fourth matches. The
        // exact subscription takes only the fifth, not the third with its trailing dot.
        for (const char16_t* name :
             {u"xAlertManager.Alert.42.Dismissed.7", u"alertmanager.alert.show",
              u"AlertManager.Alert.Show.", u"AlertManager.Alert.42.Dismissed.7",
              u"AlertManager.Alert.Show"}) {
            if (lib_->publish(peer, &header, name, u"peer", u"{}") != 0) {
                return 1;
            }
        }
        done.Read();
        return lib_->close(peer) == 0 ? 0 : 2;
    });
    TidewireHandle bus = Open();
    Recorder filtered, exact;
    ASSERT_NE(lib_->subscribeFilter(bus, &filtered, &Recorder::OnMessage,
                                    u"(AlertManager.Alert.*.Dismissed.*)"),
              0u);
    ASSERT_NE(lib_->subscribe(bus, &exact, &Recorder::OnMessage, u"AlertManager.Alert.Show"), 0u);
    go.Write("go");
    ASSERT_TRUE(filtered.WaitFor(1));
    ASSERT_TRUE(exact.WaitFor(1));
    done.Write("done");
    EXPECT_EQ(publisher.Wait(), 0);
    // Closing runs the deliveries already queued and then no more, so the lists are final.
    handles_.clear();
    EXPECT_EQ(lib_->close(bus), 0u);
    ASSERT_EQ(filtered.Count(), 1u);
    EXPECT_EQ(filtered.Items()[0].name, u"AlertManager.Alert.42.Dismissed.7");
    ASSERT_EQ(exact.Count(), 1u);
    EXPECT_EQ(exact.Items()[0].name, u"AlertManager.Alert.Show");
}

// A handler that blocks on a request of its own while another message to the same process
// must be handled for that request to be answered at all.
struct BlockingClient {
    const TidewireFunctionTable* table;
    TidewireHandle bus;
    Recorder replies;
    // Set once, from OnBlock, which runs once because test.block is published once.
    std::promise<uint32_t> outcome;

    // Blocks its delivery thread for up to 20 s waiting on its own request. The request can only
    // be answered after OnOther has run in this same process. 0xFFFFFFFF stands for no reply at
    // all, and it differs from the 0 the test expects.
    static uint32_t OnBlock(void* context, const TidewireMessageHeader*, const char16_t*,
                            const char16_t*, const char16_t*) {
        auto* self = static_cast<BlockingClient*>(context);
        TidewireMessageHeader header = Template();
        self->table->request(self->bus, 1, &self->replies, &Recorder::OnReply, &header,
                             u"test.slow", u"client", u"", 10000);
        self->replies.WaitFor(1, 20s);
        auto items = self->replies.Items();
        self->outcome.set_value(items.empty() ? 0xFFFFFFFFu : items[0].status);
        return 0;
    }
    // Its publication is what releases SlowService::OnSlow, so the client's request is answered
    // only if this handler runs while OnBlock is still blocked.
    static uint32_t OnOther(void* context, const TidewireMessageHeader*, const char16_t*,
                            const char16_t*, const char16_t*) {
        auto* self = static_cast<BlockingClient*>(context);
        TidewireMessageHeader header = Template();
        return self->table->publish(self->bus, &header, u"test.other.seen", u"client", u"");
    }
};

// The slow service answers only once it has heard that the client handled "test.other".
struct SlowService {
    const TidewireFunctionTable* table;
    TidewireHandle bus;
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex. OnSeen sets it and OnSlow waits on it through changed.
    bool seen = false;

    static uint32_t OnSlow(void* context, const TidewireMessageHeader* header, const char16_t*,
                           const char16_t*, const char16_t*) {
        auto* self = static_cast<SlowService*>(context);
        std::unique_lock lock(self->mutex);
        // Waits with a predicate, so a wakeup that comes early or spuriously does not count. After
        // 20 s without test.other.seen it returns 1 and sends no reply. The client's 10 s request
        // timeout then ends with a nonzero status, which the test treats as failure.
        if (!self->changed.wait_for(lock, 20s, [&] { return self->seen; })) {
            return 1;
        }
        return PublishReply(self->table, self->bus, *header, u"test.slow.done", u"ok");
    }
    static uint32_t OnSeen(void* context, const TidewireMessageHeader*, const char16_t*,
                           const char16_t*, const char16_t*) {
        auto* self = static_cast<SlowService*>(context);
        {
            std::lock_guard lock(self->mutex);
            self->seen = true;
        }
        // Notifies after the lock is released, so the woken OnSlow can take the mutex at once.
        self->changed.notify_all();
        return 0;
    }
};

TEST_F(BusTest, HandlerBlockedOnItsOwnRequestDoesNotHoldUpOtherMessages) {
    Pipe ready, stop;
    Peer service([&] {
        SlowService slow{lib_.table(), OpenInPeer(), {}, {}, false};
        if (slow.bus == nullptr ||
            lib_->subscribe(slow.bus, &slow, &SlowService::OnSlow, u"test.slow") == 0 ||
            lib_->subscribe(slow.bus, &slow, &SlowService::OnSeen, u"test.other.seen") == 0) {
            return 1;
        }
        ready.Write("ready");
        stop.Read();
        return lib_->close(slow.bus) == 0 ? 0 : 2;
    });
    ASSERT_EQ(ready.Read(), "ready");

    BlockingClient client{lib_.table(), Open(), {}, {}};
    ASSERT_NE(lib_->subscribe(client.bus, &client, &BlockingClient::OnBlock, u"test.block"), 0u);
    ASSERT_NE(lib_->subscribe(client.bus, &client, &BlockingClient::OnOther, u"test.other"), 0u);
    auto outcome = client.outcome.get_future();

    TidewireHandle sender = Open();
    TidewireMessageHeader header = Template();
    // test.block goes first, so OnBlock is already blocking when test.other arrives.
    ASSERT_EQ(lib_->publish(sender, &header, u"test.block", u"t", u""), 0u);
    ASSERT_EQ(lib_->publish(sender, &header, u"test.other", u"t", u""), 0u);

    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    // 0 means the slow service replied. A timeout status or the no-reply value would mean
    // test.other waited behind the blocked handler.
    EXPECT_EQ(outcome.get(), 0u);  // answered, not timed out
    stop.Write("stop");
    EXPECT_EQ(service.Wait(), 0);
}

TEST_F(BusTest, ClaimedOriginatorSessionAndIdAreReplacedByTheBus) {
    Pipe go, done;
    Peer forger([&] {
        go.Read();
        TidewireHandle peer = OpenInPeer();
        TidewireMessageHeader header = Template();
        // Seven bytes copy ":1.999" with its terminating NUL.
        std::memcpy(header.originatorAddress, ":1.999", 7);
        const uint32_t extra[3] = {4242, 1, 0};
        std::memcpy(header.originatorExtra, extra, sizeof(extra));
        header.messageId = 12345;
        header.sessionId = 77;
        header.totalSize = 3;
        // Claims the reply-requested flag on a plain publication, together with bit 7. Only bit 7
        // is expected to survive.
        header.flags = (1u << TIDEWIRE_FLAG_REPLY_REQUESTED) | (1u << 7);
        const uint32_t status = lib_->publish(peer, &header, u"test.forged", u"forger", u"x");
        done.Read();
        return status == 0 ? 0 : 1;
    });
    TidewireHandle bus = Open();
    Recorder received;
    ASSERT_NE(lib_->subscribe(bus, &received, &Recorder::OnMessage, u"test.forged"), 0u);
    go.Write("go");
    ASSERT_TRUE(received.WaitFor(1));
    done.Write("done");
    EXPECT_EQ(forger.Wait(), 0);

    const TidewireMessageHeader header = received.Items()[0].header;
    EXPECT_NE(OriginatorName(header), ":1.999");
    EXPECT_EQ(OriginatorName(header).rfind(":1.", 0), 0u);
    EXPECT_EQ(OriginatorPid(header), uint32_t(forger.pid()));
    EXPECT_EQ(OriginatorUid(header), uint32_t(::getuid()));
    EXPECT_NE(+header.messageId, 12345u);
    // The claimed session 77 is replaced by the one the bus computes.
    EXPECT_EQ(+header.sessionId, tidewire::SessionOfProcess(::getpid()));
    // The claimed totalSize of 3 is recomputed. "test.forged" has 11 units, "forger" 6 and "x" 1.
    // That makes 18 units, or 36 bytes, plus a fixed 114, which gives 150.
    EXPECT_EQ(+header.totalSize, 2u * (11 + 6 + 1) + 114);
    // A publication is not a request; other flags pass unchanged.
    EXPECT_EQ(+header.flags, 1u << 7);
}

TEST_F(BusTest, RootMaySendAsTheActiveSession) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    TidewireHandle bus = Open();
    Recorder received;
    ASSERT_NE(lib_->subscribe(bus, &received, &Recorder::OnMessage, u"test.active"), 0u);
    TidewireMessageHeader header = Template();
    header.sessionId = 77;
    // The claimed session 77 is replaced by the active console session, not kept.
    ASSERT_EQ(lib_->publishAsActiveSession(bus, &header, u"test.active", u"t", u""), 0u);
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(+received.Items()[0].header.sessionId, tidewire::ActiveConsoleSession());
}

TEST_F(BusTest, PayloadOfOneMebibytePasses) {
    // 1 << 20 UTF-16 units, that is 1,048,576 units or 2 MiB.
    std::u16string payload(size_t(1) << 20, u'a');
    for (size_t i = 0; i < payload.size(); ++i) {
        // A cycling alphabet, so units that are shifted or dropped cannot go unnoticed.
        payload[i] = char16_t(u'a' + i % 26);
    }
    // Two units outside ASCII, so the round trip is checked beyond single-byte characters.
    payload[12345] = u'\u00e9';
    payload[54321] = u'\u4e2d';

    Pipe go, done;
    Peer publisher([&] {
        go.Read();
        TidewireHandle peer = OpenInPeer();
        TidewireMessageHeader header = Template();
        const uint32_t status = lib_->publish(peer, &header, u"test.large", u"p", payload.c_str());
        done.Read();
        return status == 0 ? 0 : 1;
    });
    TidewireHandle bus = Open();
    Recorder received;
    ASSERT_NE(lib_->subscribe(bus, &received, &Recorder::OnMessage, u"test.large"), 0u);
    go.Write("go");
    ASSERT_TRUE(received.WaitFor(1, 30s));
    done.Write("done");
    EXPECT_EQ(publisher.Wait(), 0);
    const Received message = received.Items()[0];
    EXPECT_TRUE(message.payload == payload);
    // "test.large" has 10 units and "p" has 1. Adding 1,048,576 gives 1,048,587 units, or
    // 2,097,174 bytes, plus 114, which gives 2,097,288.
    EXPECT_EQ(+message.header.totalSize, 2u * (10 + 1 + payload.size()) + 114);
}

}  // namespace
}  // namespace keelbasetest
