// The queue between threads: order, what a close does with what is queued, and a consumer
// woken by the close.
#include <zelqueue.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Queue = zel::BlockingQueue<std::string>;

// Pops until Pop returns an empty optional. The thread test relies on that happening only once the
// queue is closed and holds nothing more to hand out.
std::vector<std::string> PopAll(Queue& queue) {
    std::vector<std::string> popped;
    while (std::optional<std::string> item = queue.Pop()) {
        popped.push_back(*item);
    }
    return popped;
}

// HandOut keeps the three queued items for Pop after the close, while Drop discards them. Either
// way Push fails once the queue is closed, and Size ends at 0.
TEST(BlockingQueueTest, ClosingHandsOutOrDropsWhatIsQueuedAndRefusesMore) {
    const struct {
        const char* name;
        Queue::Queued queued;
        std::vector<std::string> popped;
    } cases[] = {
        {"HandOut", Queue::Queued::HandOut, {"a", "b", "c"}},
        {"Drop", Queue::Queued::Drop, {}},
    };
    for (const auto& c : cases) {
        Queue queue;
        for (const char* item : {"a", "b", "c"}) {
            EXPECT_TRUE(queue.Push(item)) << c.name;
        }
        EXPECT_EQ(queue.Size(), 3u) << c.name;
        queue.Close(c.queued);
        EXPECT_FALSE(queue.Push("late")) << c.name;
        EXPECT_EQ(PopAll(queue), c.popped) << c.name;
        EXPECT_EQ(queue.Size(), 0u) << c.name;
    }
}

// A use_count of 1 right after Close(Drop) shows the queue released its copy at the close itself,
// not only when the queue is destroyed.
TEST(BlockingQueueTest, DroppedItemsAreReleased) {
    zel::BlockingQueue<std::shared_ptr<int>> queue;
    auto item = std::make_shared<int>(1);
    ASSERT_TRUE(queue.Push(item));
    queue.Close(zel::BlockingQueue<std::shared_ptr<int>>::Queued::Drop);
    EXPECT_EQ(item.use_count(), 1);
}

// The consumer starts before anything is pushed. The producer pushes "0" to "99" and then closes
// with HandOut, so the consumer must get all 100 in push order and then return.
TEST(BlockingQueueTest, ConsumersTakeItemsFromOtherThreadsAndEndAtTheClose) {
    Queue queue;
    std::vector<std::string> popped;
    std::thread consumer([&] { popped = PopAll(queue); });
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i) {
            queue.Push(std::to_string(i));
        }
        queue.Close(Queue::Queued::HandOut);
    });
    producer.join();
    consumer.join();
    ASSERT_EQ(popped.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(popped[size_t(i)], std::to_string(i));
    }
}

}  // namespace
