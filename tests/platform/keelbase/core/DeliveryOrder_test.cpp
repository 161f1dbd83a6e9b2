#include "core/DeliveryOrder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tidewire {
namespace {

// A sender's tickets begin one after the other, whatever order their threads come in; another
// sender's are not held up by them.
TEST(DeliveryOrderTest, ASendersDeliveriesBeginInTicketOrder) {
    DeliveryOrder order;
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 8; ++i) {
        tickets.push_back(order.Issue(1));
    }
    const uint64_t other = order.Issue(2);
    std::mutex mutex;
    std::vector<uint64_t> begun;
    std::vector<std::thread> threads;
    // The last first: each waits for the one before it to return.
    for (auto it = tickets.rbegin(); it != tickets.rend(); ++it) {
        threads.emplace_back([&, ticket = *it] {
            order.Await(1, ticket);
            {
                std::lock_guard lock(mutex);
                begun.push_back(ticket);
            }
            order.Done(1, ticket);
        });
    }
    order.Await(2, other);  // at once
    order.Done(2, other);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(begun, tickets);
}

// A callback that never returns, and a delivery that never begins, hold the next of their sender
// up for a while only: a callback may wait for a later message of its own sender.
TEST(DeliveryOrderTest, ABlockedOrMissingDeliveryHoldsTheNextUpBriefly) {
    DeliveryOrder order;
    const uint64_t blocked = order.Issue(1);
    const uint64_t missing = order.Issue(1);
    const uint64_t last = order.Issue(1);
    order.Await(1, blocked);  // begins and never returns
    std::atomic<bool> lastBegan{false};
    std::thread next([&] {
        order.Await(1, last);
        lastBegan = true;
        order.Done(1, last);
    });
    next.join();  // returns: neither the blocked one nor the missing one holds it for good
    EXPECT_TRUE(lastBegan);
    // The one passed over begins late, at once.
    order.Await(1, missing);
    order.Done(1, missing);
    order.Done(1, blocked);
}

}  // namespace
}  // namespace tidewire
