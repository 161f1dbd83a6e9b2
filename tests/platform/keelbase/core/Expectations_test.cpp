/*
 * Tests two pieces of the registry's bookkeeping. Expectations is a set of entries, each two
 * connection names and a uid, with a bound per handle. HeldRegistrations keeps a registration's
 * answer until each listener it was told to has acknowledged or left, or until kAckPatience has
 * passed. Acknowledged, ListenerGone and Expired each return the ids they release.
 */
#include "core/Expectations.h"

#include <gtest/gtest.h>

#include <functional>

namespace tidewire::registry {
namespace {

using namespace std::chrono_literals;
using Clock = HeldRegistrations::Clock;

TEST(ExpectationsTest, BoundsEachHandleAndForgetsWhatLeft) {
    Expectations expectations;
    for (uint32_t uid = 0; uid < kMaxExpectationsPerHandle; ++uid) {
        // Distinct uids under one handle fill exactly kMaxExpectationsPerHandle entries.
        ASSERT_EQ(expectations.Add({":1.1", ":1.9", 1000 + uid}), Expectations::Added::Added);
    }
    // An entry already held reports Repeated, not TooMany, even at the bound.
    EXPECT_EQ(expectations.Add({":1.1", ":1.9", 1000}), Expectations::Added::Repeated);
    EXPECT_EQ(expectations.Add({":1.1", ":1.9", 5000}), Expectations::Added::TooMany);
    // Another handle has room of its own, so Of(1000) then finds uid 1000 under both handles.
    EXPECT_EQ(expectations.Add({":1.2", ":1.8", 1000}), Expectations::Added::Added);
    ASSERT_EQ(expectations.Of(1000).size(), 2u);
    // A second removal of the same entry finds nothing and returns false.
    EXPECT_TRUE(expectations.Remove({":1.2", ":1.8", 1000}));
    EXPECT_FALSE(expectations.Remove({":1.2", ":1.8", 1000}));
    // A shared connection named as a handle is on the root bus says nothing of that handle; the
    // listener leaving the shared bus ends its handle's expectations.
    expectations.Departed(":1.1");
    EXPECT_EQ(expectations.Size(), kMaxExpectationsPerHandle);
    expectations.Departed(":1.9");
    EXPECT_EQ(expectations.Size(), 0u);
}

TEST(HeldRegistrationsTest, AnswersOnceEveryListenerAcknowledgedOrLeftOrTheTimeIsUp) {
    const auto t0 = Clock::time_point{} + 1h;
    struct Case {
        const char* what;
        std::function<std::vector<uint64_t>(HeldRegistrations&)> step;
        std::vector<uint64_t> released;
    };
    const auto ack = [](const char* listener, const char* caller) {
        return [=](HeldRegistrations& held) {
            std::optional<uint64_t> id = held.Acknowledged(listener, caller);
            return id ? std::vector<uint64_t>{*id} : std::vector<uint64_t>{};
        };
    };
    // The steps run in order on one set. :1.8's acknowledgement of :1.50 leaves registration 1
    // waiting on :1.9 alone, and :1.9 leaving then releases it. Registration 2's caller is :1.51,
    // so no acknowledgement shown names it, and it is released only at t0 + kAckPatience.
    const Case cases[] = {
        {"an acknowledgement of another caller", ack(":1.8", ":1.99"), {}},
        {"a listener that was not told", ack(":1.7", ":1.50"), {}},
        {"the first of two listeners", ack(":1.8", ":1.50"), {}},
        {"just before the bound", [&](HeldRegistrations& h) { return h.Expired(t0 + 1999ms); }, {}},
        {"the second listener leaves",
         [](HeldRegistrations& h) { return h.ListenerGone(":1.9"); },
         {1}},
        {"at the bound", [&](HeldRegistrations& h) { return h.Expired(t0 + kAckPatience); }, {2}},
    };
    HeldRegistrations held;
    // Both registrations are held at t0, so they share the deadline t0 + kAckPatience.
    ASSERT_TRUE(held.Hold(1, ":1.50", {":1.8", ":1.9"}, t0));
    ASSERT_TRUE(held.Hold(2, ":1.51", {":1.8"}, t0));
    EXPECT_FALSE(held.Hold(3, ":1.52", {}, t0)) << "nobody to wait for";
    EXPECT_EQ(held.NextDeadline(), t0 + kAckPatience);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.step(held), c.released);
    }
    // Every registration is released: nothing is held, and NextDeadline is back to max.
    EXPECT_EQ(held.Size(), 0u);
    EXPECT_EQ(held.NextDeadline(), Clock::time_point::max());
}

TEST(HeldRegistrationsTest, HoldsABoundedNumber) {
    HeldRegistrations held;
    const auto now = Clock::time_point{} + 1h;
    for (uint64_t id = 0; id < kMaxHeld; ++id) {
        ASSERT_TRUE(held.Hold(id, ":1." + std::to_string(id), {":1.1"}, now));
    }
    // Once kMaxHeld are held, one more is refused even though it has a listener to wait for.
    EXPECT_FALSE(held.Hold(kMaxHeld, ":1.x", {":1.1"}, now));
}

}  // namespace
}  // namespace tidewire::registry
