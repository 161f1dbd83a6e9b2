#include "core/WorkerPool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace tidewire {
namespace {

using namespace std::chrono_literals;

// The lane of another user's deliveries, and the threads all of them share.
constexpr uint32_t kStranger = 65534;
constexpr int kLimitedThreads = static_cast<int>(WorkerPool::kDefaultLimitedThreads);

// A callback as the fake input delivers it: told which thread read its message.
using Callback = std::function<void(std::thread::id reader)>;

// Stands in for the bus connection: the pool's poll waits here and, like reading one message,
// posts one callback at a time.
class FakeInput {
public:
    // A callback with a lane is posted as the bus posts a delivery from a sender it does not
    // trust (the lane is the sender's uid). A message that reaches several subscriptions makes
    // several callbacks (count), all posted by one read.
    void Arrive(Callback callback, std::optional<uint32_t> lane = std::nullopt, size_t count = 1) {
        {
            std::lock_guard lock(mutex_);
            arrived_.push_back({std::move(callback), lane, count});
        }
        changed_.notify_all();
    }
    void Poll(WorkerPool& pool) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !arrived_.empty() || woken_; });
        woken_ = false;
        if (arrived_.empty()) {
            return;
        }
        Arrival arrival = std::move(arrived_.front());
        arrived_.pop_front();
        lock.unlock();
        for (size_t i = 0; i < arrival.count; ++i) {
            auto task = [callback = arrival.callback, reader = std::this_thread::get_id()] {
                callback(reader);
            };
            if (arrival.lane) {
                pool.PostLimited(*arrival.lane, std::move(task));
            } else {
                pool.Post(std::move(task));
            }
        }
    }
    void Wake() {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        changed_.notify_all();
    }

private:
    struct Arrival {
        Callback callback;
        std::optional<uint32_t> lane;
        size_t count = 1;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Arrival> arrived_;
    bool woken_ = false;
};

class WorkerPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pool_.Start([this] { input_.Poll(pool_); }, [this] { input_.Wake(); }));
    }
    void TearDown() override { pool_.Stop(); }

    FakeInput input_;
    WorkerPool pool_{2, 8, 1ms};
};

TEST_F(WorkerPoolTest, TheThreadThatReadsAMessageRunsItsCallback) {
    // A delivery costs no hand-over between threads. (A callback preempted for a millisecond
    // is handed over like a blocked one; such rounds prove nothing here.)
    int checked = 0;
    for (int i = 0; i < 200; ++i) {
        const uint64_t handovers = pool_.Handovers();
        std::promise<bool> sameThread;
        input_.Arrive([&](std::thread::id reader) {
            sameThread.set_value(reader == std::this_thread::get_id());
        });
        auto result = sameThread.get_future();
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        const bool same = result.get();
        if (pool_.Handovers() == handovers) {
            ++checked;
            ASSERT_TRUE(same) << "callback " << i << " ran on another thread";
        }
    }
    EXPECT_GT(checked, 0);
}

TEST_F(WorkerPoolTest, TheReadingThreadReadsAtAHigherPriorityWhereTheProcessMay) {
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
    ASSERT_EQ(errno, 0);
    // Root may raise a thread's priority; another user keeps the process's.
    const int expected = ::geteuid() == 0 ? std::min(base, WorkerPool::kReadingNice) : base;
    for (int i = 0; i < 50; ++i) {
        std::promise<std::optional<int>> seen;
        input_.Arrive([&](std::thread::id reader) {
            errno = 0;
            const int niceness = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
            seen.set_value(reader == std::this_thread::get_id() && errno == 0
                               ? std::optional<int>(niceness)
                               : std::nullopt);
        });
        auto result = seen.get_future();
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        if (const std::optional<int> niceness = result.get()) {
            EXPECT_EQ(*niceness, expected);
            return;
        }
    }
    FAIL() << "no callback ran on the thread that read it";
}

TEST_F(WorkerPoolTest, ABlockedCallbackHandsTheReadingToAnotherThread) {
    // The first callback waits for the second, which arrives only after it: the pool must read
    // on while the first one blocks.
    std::promise<void> secondRan;
    std::shared_future<void> second = secondRan.get_future().share();
    std::promise<bool> firstDone;
    input_.Arrive([&](std::thread::id) {
        firstDone.set_value(second.wait_for(30s) == std::future_status::ready);
    });
    input_.Arrive([&](std::thread::id) { secondRan.set_value(); });
    auto first = firstDone.get_future();
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_GE(pool_.Handovers(), 1u);
}

TEST_F(WorkerPoolTest, ARunOfShortCallbacksHandsTheReadingToAnotherThread) {
    // One read makes a long run of callbacks, each far shorter than the hand-over time, that wait
    // a little for a message read after them: the pool must read it while the run goes on, not
    // once the run has ended.
    constexpr size_t kRun = 1000;
    std::mutex mutex;
    std::condition_variable changed;
    size_t started = 0;
    std::optional<size_t> startedWhenRead;
    // Whatever fails, the rest of the run ends before what it uses.
    struct StopFirst {
        WorkerPool& pool;
        ~StopFirst() { pool.Stop(); }
    } stopFirst{pool_};
    input_.Arrive(
        [&](std::thread::id) {
            std::unique_lock lock(mutex);
            ++started;
            changed.wait_for(lock, 200us, [&] { return startedWhenRead.has_value(); });
        },
        std::nullopt, kRun);
    input_.Arrive([&](std::thread::id) {
        std::lock_guard lock(mutex);
        startedWhenRead = started;
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return startedWhenRead.has_value(); }));
    EXPECT_LT(*startedWhenRead, kRun);
}

TEST_F(WorkerPoolTest, EveryThreadBlockedStillLeavesOneToRead) {
    // More blocked callbacks than the pool starts with: it grows, up to its cap, so the one that
    // releases them all is still read.
    constexpr int kBlocked = 5;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> finished{0};
    std::promise<void> allFinished;
    for (int i = 0; i < kBlocked; ++i) {
        input_.Arrive([&](std::thread::id) {
            released.wait();
            if (++finished == kBlocked) {
                allFinished.set_value();
            }
        });
    }
    input_.Arrive([&](std::thread::id) { release.set_value(); });
    EXPECT_EQ(allFinished.get_future().wait_for(60s), std::future_status::ready);
}

TEST_F(WorkerPoolTest, TasksPostedFromOutsideRunAndStopRunsWhatIsQueued) {
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(pool_.Post([&] { ++ran; }));
    }
    pool_.Stop();
    EXPECT_EQ(ran, 100);
    EXPECT_FALSE(pool_.Post([] {}));
}

// Counts the limited callbacks running at once and holds them until released.
struct LimitedLoad {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    int finished = 0;
    bool released = false;
    bool ranOnReader = false;

    void Run(std::thread::id reader) {
        std::unique_lock lock(mutex);
        ranOnReader = ranOnReader || reader == std::this_thread::get_id();
        most = std::max(most, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        --running;
        ++finished;
        changed.notify_all();
    }
    void Release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    template <typename Condition>
    bool WaitFor(Condition condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, condition);
    }
};

TEST_F(WorkerPoolTest, LimitedCallbacksHoldUpNeitherTheReadingNorOrdinaryOnesAndRunFewAtOnce) {
    // Twelve limited callbacks that all block: at most two run (the pool has eight threads),
    // none on the thread that read it, and an ordinary callback read after them still runs.
    constexpr int kLimited = 12;
    LimitedLoad load;
    // Whatever fails, no callback is left blocked, or using the load, past the test.
    struct Releaser {
        LimitedLoad& load;
        WorkerPool& pool;
        ~Releaser() {
            load.Release();
            pool.Stop();
        }
    } releaser{load, pool_};
    for (int i = 0; i < kLimited; ++i) {
        input_.Arrive([&](std::thread::id reader) { load.Run(reader); }, kStranger);
    }
    ASSERT_TRUE(load.WaitFor([&] { return load.running == kLimitedThreads; }));
    for (int round = 0; round < 3; ++round) {
        std::promise<void> ordinary;
        input_.Arrive([&](std::thread::id) { ordinary.set_value(); });
        ASSERT_EQ(ordinary.get_future().wait_for(60s), std::future_status::ready) << round;
    }
    {
        std::lock_guard lock(load.mutex);
        EXPECT_EQ(load.most, kLimitedThreads);
        EXPECT_EQ(load.finished, 0);
    }
    load.Release();
    ASSERT_TRUE(load.WaitFor([&] { return load.finished == kLimited; }));
    EXPECT_EQ(load.most, kLimitedThreads);
    EXPECT_FALSE(load.ranOnReader);
}

TEST_F(WorkerPoolTest, LimitedTasksRunOnThreadsOfTheirOwnAtALowerPriority) {
    std::mutex mutex;
    std::set<std::thread::id> ordinary;
    std::set<std::thread::id> limited;
    int leastLimitedNice = 100;
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(pool_.Post([&] {
            std::lock_guard lock(mutex);
            ordinary.insert(std::this_thread::get_id());
        }));
        ASSERT_TRUE(pool_.PostLimited(kStranger + i % 3, [&] {
            errno = 0;
            const int niceness = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
            std::lock_guard lock(mutex);
            limited.insert(std::this_thread::get_id());
            leastLimitedNice = std::min(leastLimitedNice, errno == 0 ? niceness : -100);
        }));
    }
    pool_.Stop();
    EXPECT_FALSE(ordinary.empty());
    EXPECT_GE(limited.size(), 1u);
    EXPECT_LE(limited.size(), size_t(kLimitedThreads));
    for (const std::thread::id& id : limited) {
        EXPECT_EQ(ordinary.count(id), 0u) << "a thread ran both kinds";
    }
    EXPECT_GE(leastLimitedNice, WorkerPool::kLimitedNice);
}

TEST_F(WorkerPoolTest, StopRunsTheQueuedLimitedTasksFewAtOnce) {
    LimitedLoad load;
    load.Release();
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(pool_.PostLimited(kStranger + i % 3, [&] { load.Run({}); }));
    }
    pool_.Stop();
    EXPECT_EQ(load.finished, 50);
    EXPECT_LE(load.most, kLimitedThreads);
    EXPECT_FALSE(pool_.PostLimited(kStranger, [] {}));
}

TEST(WorkerPoolLanesTest, LanesTakeTurnsSoOneUsersBacklogWaitsBehindItself) {
    // One limited thread. Lane 1's first task holds it while five more of lane 1 queue, then one
    // each of lanes 2 and 3: those two run before the rest of lane 1's backlog.
    FakeInput input;
    WorkerPool pool{2, 8, 1ms, 1};
    ASSERT_TRUE(pool.Start([&] { input.Poll(pool); }, [&] { input.Wake(); }));
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int lane) {
        std::lock_guard lock(mutex);
        order.push_back(lane);
    };
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(pool.PostLimited(1, [&, released] {
        started.set_value();
        released.wait();
        record(1);
    }));
    ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.PostLimited(1, [&] { record(1); }));
    }
    ASSERT_TRUE(pool.PostLimited(2, [&] { record(2); }));
    ASSERT_TRUE(pool.PostLimited(3, [&] { record(3); }));
    release.set_value();
    pool.Stop();  // runs what is queued
    EXPECT_EQ(order, (std::vector<int>{1, 1, 2, 3, 1, 1, 1, 1}));
}

}  // namespace
}  // namespace tidewire
