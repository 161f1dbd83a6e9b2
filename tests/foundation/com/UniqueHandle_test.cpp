#include "foundation/com/UniqueHandle.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using Ambertide::UniqueHandle;

// Traits that record what they close, and fail the way a real close can (setting an error).
struct CountingTraits {
    using Value = int;
    static inline std::vector<int> closed;
    static constexpr Value Empty() noexcept { return -1; }
    static bool IsValid(Value value) noexcept { return value >= 0; }
    static void Close(Value value) noexcept {
        closed.push_back(value);
        SetLastError(ERROR_INVALID_HANDLE);
    }
};
using Counted = UniqueHandle<CountingTraits>;

class UniqueHandleTest : public ::testing::Test {
protected:
    void SetUp() override { CountingTraits::closed.clear(); }
};

TEST_F(UniqueHandleTest, ClosesOnceOnEveryWayOut) {
    {
        Counted first(3);
        Counted moved(std::move(first));
        EXPECT_FALSE(first);
        Counted assigned(4);
        assigned = std::move(moved);  // 4 closed, 3 taken over
        EXPECT_EQ(CountingTraits::closed, std::vector<int>{4});
        assigned.Reset(5);  // 3 closed
        assigned.Reset(5);  // the same value again: nothing closed
    }
    EXPECT_EQ(CountingTraits::closed, (std::vector<int>{4, 3, 5}));
}

TEST_F(UniqueHandleTest, ReleaseGivesUpWithoutClosingAndEmptyValuesAreNeverClosed) {
    Counted held(7);
    EXPECT_EQ(held.Release(), 7);
    EXPECT_EQ(held.Get(), -1);
    { Counted none(-1); }
    { Counted none; }
    EXPECT_TRUE(CountingTraits::closed.empty());
}

TEST_F(UniqueHandleTest, ClosingKeepsTheThreadsLastError) {
    {
        Counted held(1);
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // The same with a real kernel handle, whose close sets the error to success.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    {
        UniqueHandle<> owner(event);
        EXPECT_TRUE(owner);
        SetLastError(ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CloseHandle(event));  // already closed by the owner
}

TEST_F(UniqueHandleTest, BothNullAndInvalidHandleValueMeanNone) {
    EXPECT_FALSE(UniqueHandle<>(nullptr));
    EXPECT_FALSE(UniqueHandle<>(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(Ambertide::UniqueFindHandle());
    EXPECT_EQ(Ambertide::UniqueFindHandle().Get(), INVALID_HANDLE_VALUE);
}

}  // namespace
