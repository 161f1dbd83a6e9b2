#include "core/CopyAllowance.h"

#include <gtest/gtest.h>

#include <vector>

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using Clock = CopyAllowance::Clock;

// One copy asked for: by whom, when (from the test's start), and whether it may go out.
struct Ask {
    uint32_t uid;
    Clock::duration at;
    bool allowed;
};

struct AllowanceCase {
    const char* name;
    uint32_t perSecond;
    std::vector<Ask> asks;
};

class CopyAllowanceTest : public ::testing::TestWithParam<AllowanceCase> {};

TEST_P(CopyAllowanceTest, CountsEachUsersCopiesPerSecond) {
    const AllowanceCase& c = GetParam();
    CopyAllowance allowance(c.perSecond);
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < c.asks.size(); ++i) {
        const Ask& ask = c.asks[i];
        EXPECT_EQ(allowance.Take(ask.uid, start + ask.at), ask.allowed) << "ask " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyAllowanceTest,
    ::testing::Values(
        AllowanceCase{"UpToTheBoundInASecond",
                      2,
                      {{7, 0ms, true}, {7, 10ms, true}, {7, 20ms, false}, {7, 999ms, false}}},
        // The second begins at the first copy of it, not on the clock's whole seconds.
        AllowanceCase{"AGoneSecondStartsAfresh",
                      2,
                      {{7, 500ms, true},
                       {7, 600ms, true},
                       {7, 1499ms, false},
                       {7, 1500ms, true},
                       {7, 1600ms, true},
                       {7, 1700ms, false}}},
        // One user's flood costs another user nothing.
        AllowanceCase{"EachUserHasItsOwn",
                      1,
                      {{7, 0ms, true}, {7, 1ms, false}, {8, 2ms, true}, {8, 3ms, false}}},
        AllowanceCase{"NoneWhenTheBoundIsZero", 0, {{7, 0ms, false}, {7, 2s, false}}}),
    [](const ::testing::TestParamInfo<AllowanceCase>& info) {
        return std::string(info.param.name);
    });

TEST(CopyAllowanceUsersTest, KeepsABoundedNumberOfUsersAndForgetsThoseWhoseSecondHasPassed) {
    CopyAllowance allowance(1);
    const Clock::time_point start = Clock::now();
    for (uint32_t uid = 0; uid < CopyAllowance::kMaxUsers; ++uid) {
        ASSERT_TRUE(allowance.Take(uid, start));
    }
    // Every user kept is within its second: a further user is refused, the kept ones counted.
    EXPECT_FALSE(allowance.Take(100000, start + 500ms));
    EXPECT_FALSE(allowance.Take(0, start + 500ms));
    // Once their second has passed they are forgotten, and the further user is served.
    EXPECT_TRUE(allowance.Take(100000, start + 1s));
    EXPECT_FALSE(allowance.Take(100000, start + 1s + 1ms));
    EXPECT_TRUE(allowance.Take(0, start + 1s + 2ms));
}

}  // namespace
}  // namespace tidewire
