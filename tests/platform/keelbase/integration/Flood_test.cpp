// A flood of broadcasts to a receiver that does not keep up: the daemon drops what its queue
// cannot hold, and the machine's registry reports how many were dropped.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "BusTestSupport.h"

namespace keelbasetest {
namespace {

using BusFloodTest = BusFixture;

// Holds every delivery until opened, then counts them.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<size_t> arrived{0};

    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
    static uint32_t OnMessage(void* context, const TidewireMessageHeader*, const char16_t*,
                              const char16_t*, const char16_t*) {
        auto* self = static_cast<Gate*>(context);
        std::unique_lock lock(self->mutex);
        self->opened.wait(lock, [self] { return self->open; });
        ++self->arrived;
        return 0;
    }
};

// The drops the registry has reported so far for a process.
size_t ReportedDrops(const std::string& root, pid_t pid) {
    std::ifstream log(root + "/bus/registry.log");
    const std::regex report("the bus dropped ([0-9]+) message\\(s\\) to pid ([0-9]+) ");
    size_t total = 0;
    std::string line;
    std::smatch match;
    while (std::getline(log, line)) {
        if (std::regex_search(line, match, report) && std::stoul(match[2]) == unsigned(pid)) {
            total += std::stoul(match[1]);
        }
    }
    return total;
}

TEST_F(BusFloodTest, EveryMessageArrivesOrTheRegistryReportsHowManyDidNot) {
    constexpr size_t kMessages = 50000;
    const std::u16string payload(4096, u'x');
    TidewireHandle receiver = Open();
    TidewireHandle sender = Open();
    Gate gate;
    ASSERT_NE(lib_->subscribe(receiver, &gate, &Gate::OnMessage, u"test.flood"), 0u);

    // The receiver's callbacks all wait, so its queue at the daemon fills and stays full.
    TidewireMessageHeader header = Template();
    for (size_t i = 0; i < kMessages; ++i) {
        ASSERT_EQ(lib_->publish(sender, &header, u"test.flood", u"flood", payload.c_str()), 0u)
            << "publish " << i;
    }
    gate.Open();

    // Whatever did not arrive is reported; the counts settle within a second of the last drop.
    size_t reported = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < limit) {
        reported = ReportedDrops(root(), ::getpid());
        if (gate.arrived + reported >= kMessages) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(gate.arrived + reported, kMessages)
        << gate.arrived << " arrived, " << reported << " reported dropped";
    // 50,000 messages of 8 KiB do not fit the daemon's 32 MiB queue for one receiver.
    EXPECT_GT(reported, 0u);
    EXPECT_GT(gate.arrived.load(), 0u);
}

}  // namespace
}  // namespace keelbasetest
