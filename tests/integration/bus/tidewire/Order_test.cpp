// One sender's messages reach each subscription in the order they were sent: root's burst at
// root's subscriber (the root bus) and at another user's (the shared bus, whose first messages
// wait for the sender's look-up), and another user's burst at root's subscriber (its own lane),
// where a message may be dropped past that user's share but none overtakes another. A callback
// that blocks holds up its own sender's later messages to its subscription, and nothing else.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/BusTestSupport.h"

namespace keelbasetest {
namespace {

constexpr size_t kBurst = 2000;

// The payloads (numbers) in the order they arrived.
struct Sequence {
    std::mutex mutex;
    std::vector<size_t> seen;
    static uint32_t OnMessage(void* context, const TidewireMessageHeader*, const char16_t*,
                              const char16_t*, const char16_t* payload) {
        auto* self = static_cast<Sequence*>(context);
        size_t number = 0;
        for (const char16_t* c = payload; *c != u'\0'; ++c) {
            number = number * 10 + size_t(*c - u'0');
        }
        std::lock_guard lock(self->mutex);
        self->seen.push_back(number);
        return 0;
    }
    // Waits until the last one came (or, when some may be dropped, nothing came for 3 s; at
    // most 60 s); "<received> <inversions>".
    std::string Report(bool dropsAllowed = false) {
        size_t count = 0;
        auto lastChange = std::chrono::steady_clock::now();
        for (const auto end = lastChange + 60s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(10ms)) {
            std::lock_guard lock(mutex);
            if (!seen.empty() && seen.back() == kBurst - 1) {
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (seen.size() != count) {
                count = seen.size();
                lastChange = now;
            } else if (dropsAllowed && count > 0 && now - lastChange > 3s) {
                break;
            }
        }
        std::lock_guard lock(mutex);
        size_t inversions = 0;
        for (size_t i = 1; i < seen.size(); ++i) {
            inversions += seen[i] < seen[i - 1] ? 1 : 0;
        }
        return std::to_string(seen.size()) + " " + std::to_string(inversions);
    }
};

// Records the payloads as their callbacks begin; "0" waits until Release.
struct Holding {
    static constexpr std::u16string_view kHold = u"0";
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::u16string> seen;

    static uint32_t OnMessage(void* context, const TidewireMessageHeader*, const char16_t*,
                              const char16_t*, const char16_t* payload) {
        auto* self = static_cast<Holding*>(context);
        std::unique_lock lock(self->mutex);
        self->seen.emplace_back(payload);
        self->changed.notify_all();
        self->changed.wait(lock, [&] { return self->released || kHold != payload; });
        return 0;
    }
    void Release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // The payloads seen once `payload` was (at most 30 s).
    std::vector<std::u16string> SeenOnce(const std::u16string& payload) {
        std::unique_lock lock(mutex);
        changed.wait_for(
            lock, 30s, [&] { return std::find(seen.begin(), seen.end(), payload) != seen.end(); });
        return seen;
    }
};

class OrderTest : public RootBusFixture {
protected:
    // Publishes the burst "test.seq" 0, 1, ... on the handle.
    uint32_t PublishBurst(TidewireHandle bus) {
        TidewireMessageHeader header = Template();
        for (size_t i = 0; i < kBurst; ++i) {
            const std::u16string payload = Utf16(std::to_string(i));
            if (const uint32_t status =
                    lib_->publish(bus, &header, u"test.seq", u"burst", payload.c_str())) {
                return status;
            }
        }
        return 0;
    }
    static std::u16string Utf16(const std::string& digits) {
        return std::u16string(digits.begin(), digits.end());
    }
    uint32_t Publish(TidewireHandle bus, const char16_t* payload) {
        TidewireMessageHeader header = Template();
        return lib_->publish(bus, &header, u"test.seq", u"order", payload);
    }
    // Released at the end, so no callback still waits as the handles close; both outlive them.
    Holding held_;
    Recorder other_;
    void TearDown() override {
        held_.Release();
        RootBusFixture::TearDown();
    }
};

TEST_F(OrderTest, RootsBurstArrivesInOrderAtRootsAndAnotherUsersSubscriber) {
    Pipe ready, report;
    Peer user([&] {
        if (!zeltest::BecomeUser(zeltest::kNobodyId)) {
            return 90;
        }
        TidewireHandle bus = OpenInPeer();
        Sequence sequence;
        if (bus == nullptr ||
            lib_->subscribe(bus, &sequence, &Sequence::OnMessage, u"test.seq") == 0) {
            return 1;
        }
        ready.Write("ready");
        report.Write(sequence.Report());
        return lib_->close(bus) == 0 ? 0 : 3;
    });
    ASSERT_EQ(ready.Read(), "ready");
    TidewireHandle watcher = Open();
    TidewireHandle publisher = Open();
    Sequence atRoot;
    ASSERT_NE(lib_->subscribe(watcher, &atRoot, &Sequence::OnMessage, u"test.seq"), 0u);
    ASSERT_EQ(PublishBurst(publisher), 0u);
    const std::string all = std::to_string(kBurst) + " 0";
    EXPECT_EQ(report.Read(), all) << "received, inversions at another user's subscriber";
    EXPECT_EQ(atRoot.Report(), all) << "received, inversions at root's subscriber";
    EXPECT_EQ(user.Wait(), 0);
}

TEST_F(OrderTest, AnotherUsersBurstArrivesInOrderAtRootsSubscriber) {
    Pipe go, done;
    Peer user([&] {
        if (!zeltest::BecomeUser(zeltest::kNobodyId)) {
            return 90;
        }
        go.Read();
        TidewireHandle bus = OpenInPeer();
        if (bus == nullptr || PublishBurst(bus) != 0) {
            return 1;
        }
        done.Read();
        return lib_->close(bus) == 0 ? 0 : 3;
    });
    TidewireHandle watcher = Open();
    Sequence atRoot;
    ASSERT_NE(lib_->subscribe(watcher, &atRoot, &Sequence::OnMessage, u"test.seq"), 0u);
    go.Write("go");
    const std::string received = atRoot.Report(true);
    done.Write("done");
    EXPECT_EQ(user.Wait(), 0);
    // Past that user's share some may be dropped; none arrives before one sent earlier.
    EXPECT_EQ(received.substr(received.find(' ')), " 0") << received;
}

TEST_F(OrderTest, ABlockedCallbackHoldsUpOnlyItsSendersLaterMessagesToItsSubscription) {
    TidewireHandle watcher = Open();
    TidewireHandle first = Open();
    TidewireHandle second = Open();
    Holding& held = held_;
    Recorder& other = other_;
    ASSERT_NE(lib_->subscribe(watcher, &held, &Holding::OnMessage, u"test.seq"), 0u);
    ASSERT_NE(lib_->subscribe(watcher, &other, &Recorder::OnMessage, u"test.seq"), 0u);
    ASSERT_EQ(Publish(first, u"0"), 0u);
    ASSERT_EQ(held.SeenOnce(u"0"), std::vector<std::u16string>{u"0"});
    ASSERT_EQ(Publish(first, u"1"), 0u);
    ASSERT_EQ(Publish(first, u"2"), 0u);
    ASSERT_EQ(Publish(second, u"x"), 0u);
    // Another sender's message passes the blocked one; the same sender's reach the other
    // subscription.
    EXPECT_TRUE(other.WaitFor(4, 30s)) << other.Count() << " of 4 at the other subscription";
    EXPECT_EQ(held.SeenOnce(u"x"), (std::vector<std::u16string>{u"0", u"x"}));
    held.Release();
    EXPECT_EQ(held.SeenOnce(u"2"), (std::vector<std::u16string>{u"0", u"x", u"1", u"2"}));
}

}  // namespace
}  // namespace keelbasetest
