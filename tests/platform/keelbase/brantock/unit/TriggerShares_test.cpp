// The shares of a trigger queue: root's and the host's own user's messages may take every
// place, the other users together three quarters and each of them a quarter, so a quarter always
// stays for root; a cleared queue gives every place back.
#include "brantock/TriggerShares.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brantocktest {
namespace {

using Refusal = brantock::TriggerShares::Refusal;

constexpr uint32_t kHost = 1000;  // the host's own user

struct Step {
    uint32_t uid;
    size_t times;
    Refusal expected;  // of the last of them; the others are taken
};

TEST(TriggerSharesTest, OtherUsersTakeTheirSharesAndLeaveRootsQuarter) {
    const struct {
        const char* what;
        size_t limit;
        std::vector<Step> steps;
    } cases[] = {
        {"one user takes its quarter, root the rest",
         8,
         {{65534, 2, Refusal::None},
          {65534, 1, Refusal::UsersShare},
          {0, 6, Refusal::None},
          {0, 1, Refusal::QueueFull}}},
        {"three users fill the others' share; a fourth is refused, root is not",
         8,
         {{1001, 2, Refusal::None},
          {1002, 2, Refusal::None},
          {1003, 2, Refusal::None},
          {1004, 1, Refusal::OthersShare},
          {0, 2, Refusal::None},
          {kHost, 1, Refusal::QueueFull}}},
        {"the host's own user counts as root",
         8,
         {{kHost, 8, Refusal::None}, {0, 1, Refusal::QueueFull}}},
        {"root's messages fill the queue; then nobody else gets a place",
         1000,
         {{0, 1000, Refusal::None}, {65534, 1, Refusal::QueueFull}}},
        {"the default bound: 250 a user, 750 the others, 250 stay for root",
         1000,
         {{1001, 250, Refusal::None},
          {1001, 1, Refusal::UsersShare},
          {1002, 250, Refusal::None},
          {1003, 250, Refusal::None},
          {1004, 1, Refusal::OthersShare},
          {0, 250, Refusal::None},
          {0, 1, Refusal::QueueFull}}},
        {"a small queue still gives each user a place",
         2,
         {{65534, 1, Refusal::None}, {65534, 1, Refusal::UsersShare}, {0, 1, Refusal::None}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        brantock::TriggerShares shares(c.limit, kHost);
        for (const Step& step : c.steps) {
            SCOPED_TRACE("uid " + std::to_string(step.uid));
            for (size_t i = 0; i + 1 < step.times; ++i) {
                ASSERT_EQ(shares.Take(step.uid), Refusal::None) << i;
            }
            EXPECT_EQ(shares.Take(step.uid), step.expected);
        }
    }
}

TEST(TriggerSharesTest, AClearedQueueGivesEveryPlaceBack) {
    brantock::TriggerShares shares(8, kHost);
    for (uint32_t uid : {1001u, 1001u, 1002u, 1002u, 1003u, 1003u, 0u, 0u}) {
        ASSERT_EQ(shares.Take(uid), Refusal::None);
    }
    EXPECT_EQ(shares.Take(0), Refusal::QueueFull);
    shares.Clear();
    EXPECT_EQ(shares.Take(1001), Refusal::None);
    EXPECT_EQ(shares.Take(1001), Refusal::None);
    EXPECT_EQ(shares.Take(1001), Refusal::UsersShare);
    EXPECT_EQ(shares.PerUserLimit(), 2u);
    EXPECT_EQ(shares.OthersLimit(), 6u);
}

}  // namespace
}  // namespace brantocktest
