#include "core/PeerLookups.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tidewire {
namespace {

using namespace std::chrono_literals;

// The look-up thread's handler: it holds the first message until opened, and records the order in
// which messages reach it (by serial).
struct Handler {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::vector<uint32_t> handled;

    void operator()(DBusMessage* message) {
        std::unique_lock lock(mutex);
        handled.push_back(dbus_message_get_serial(message));
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return handled.size() >= count; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// A signal with a serial of its own (its size is what the caller says).
struct Message {
    explicit Message(uint32_t serial) : message(dbus_message_new_signal("/t", "t.t", "T")) {
        dbus_message_set_serial(message, serial);
    }
    ~Message() { dbus_message_unref(message); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    DBusMessage* message;
};

// Others have the shared queue full: a sender with nothing waiting still has its first message
// queued, from the reserve, as long as the reserve holds it; its second waits for room as the
// others' do. Every message queued reaches the handler, in order.
// A queue of 100 messages and 1000 bytes with a reserve of 250, whose handler holds the first
// message it is given until opened; queue() sends each message with the next serial.
class PeerLookupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lookups.Start([this](DBusMessage* message) { handler(message); }));
    }
    bool queue(const std::string& sender, size_t bytes) {
        messages.push_back(std::make_unique<Message>(uint32_t(messages.size() + 1)));
        return lookups.Queue(sender, messages.back()->message, bytes);
    }

    Handler handler;
    PeerLookups lookups{/*perSender=*/100, /*total=*/100, /*totalBytes=*/1000,
                        /*reserveBytes=*/250};
    std::vector<std::unique_ptr<Message>> messages;
};

TEST_F(PeerLookupsTest, ASendersFirstMessageIsQueuedFromTheReserveWhenOthersFilledTheQueue) {
    ASSERT_TRUE(queue(":1.1", 10));  // serial 1: being handled, held
    ASSERT_TRUE(handler.WaitFor(1));
    EXPECT_TRUE(queue(":1.1", 500));  // 2
    EXPECT_TRUE(queue(":1.1", 490));  // 3: the shared bytes are taken
    EXPECT_FALSE(queue(":1.1", 10));  // 4: that sender has messages waiting
    EXPECT_TRUE(queue(":1.2", 100));  // 5: a first message, from the reserve
    EXPECT_FALSE(queue(":1.2", 10));  // 6: its second
    EXPECT_FALSE(queue(":1.3", size_t(PeerLookups::kFirstMessageBytes) + 1));  // 7: too large
    EXPECT_TRUE(queue(":1.4", 150));  // 8: the reserve is taken now
    EXPECT_FALSE(queue(":1.5", 1));   // 9
    EXPECT_TRUE(lookups.Waiting(":1.2"));
    EXPECT_FALSE(lookups.Waiting(":1.5"));

    handler.Open();
    ASSERT_TRUE(handler.WaitFor(5));
    {
        std::lock_guard lock(handler.mutex);
        EXPECT_EQ(handler.handled, (std::vector<uint32_t>{1, 2, 3, 5, 8}));
    }
    // Drained: the room is back, shared and reserved.
    EXPECT_TRUE(queue(":1.5", 900));  // 10
    EXPECT_TRUE(handler.WaitFor(6));
    lookups.Stop();
}

// A message larger than the queue's bytes (the largest the bus carries may be) is taken while the
// queue holds nothing, so it is not lost for its size alone; while others are held it is dropped.
TEST_F(PeerLookupsTest, AMessageLargerThanTheQueueIsTakenOnlyWhenNothingIsHeld) {
    ASSERT_TRUE(queue(":1.1", 5000));  // 1: nothing held, taken and held by the handler
    ASSERT_TRUE(handler.WaitFor(1));
    EXPECT_FALSE(queue(":1.2", 5000));  // 2: the first still holds the queue's bytes
    handler.Open();
    for (int i = 0; i < 3000 && lookups.Waiting(":1.1"); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(lookups.Waiting(":1.1"));
    // Handed on, its bytes are given back once the handler returns; then a large one fits again.
    bool taken = false;
    for (int i = 0; i < 3000 && !(taken = queue(":1.3", 5000)); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(taken);
    EXPECT_TRUE(handler.WaitFor(2));
    {
        std::lock_guard lock(handler.mutex);
        EXPECT_EQ(handler.handled.front(), 1u);
        EXPECT_NE(handler.handled.back(), 2u);
    }
    lookups.Stop();
}

// A message that holds a file descriptor never waits here, however much room there is: what a
// sender's descriptors cost the process's table is counted nowhere else.
TEST_F(PeerLookupsTest, AMessageHoldingADescriptorIsNeverQueued) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    messages.push_back(std::make_unique<Message>(1));
    ASSERT_TRUE(dbus_message_append_args(messages.back()->message, DBUS_TYPE_UNIX_FD, &fd,
                                         DBUS_TYPE_INVALID));
    ::close(fd);  // the message holds a duplicate of its own
    EXPECT_FALSE(lookups.Queue(":1.1", messages.back()->message, 10));
    EXPECT_FALSE(lookups.Waiting(":1.1"));
    EXPECT_TRUE(queue(":1.1", 10));  // a plain one of the same sender is taken
    handler.Open();
    EXPECT_TRUE(handler.WaitFor(1));
    lookups.Stop();
}

}  // namespace
}  // namespace tidewire
