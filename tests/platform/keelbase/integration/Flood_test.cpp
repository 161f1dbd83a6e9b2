// A flood of broadcasts to a receiver that does not keep up: the daemon drops what its queue
// cannot hold, and the machine's registry reports how many were dropped.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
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

// The pid in one of the bus folder's pid files; 0 when there is none.
pid_t PidIn(const std::string& root, const std::string& name) {
    std::ifstream file(root + "/bus/" + name);
    long pid = 0;
    return file >> pid ? pid_t(pid) : 0;
}

// Publishes `messages` of 4,096 characters to a receiver whose callbacks all wait, so its queue at
// the daemon fills and stays full; then lets the receiver go and waits until every message arrived
// or was reported dropped. The number reported dropped.
size_t FloodAndCount(const Library& lib, TidewireHandle receiver, TidewireHandle sender,
                     const std::string& root, size_t messages) {
    const std::u16string payload(4096, u'x');
    Gate gate;
    EXPECT_NE(lib->subscribe(receiver, &gate, &Gate::OnMessage, u"test.flood"), 0u);
    TidewireMessageHeader header = Template();
    for (size_t i = 0; i < messages; ++i) {
        EXPECT_EQ(lib->publish(sender, &header, u"test.flood", u"flood", payload.c_str()), 0u)
            << "publish " << i;
    }
    gate.Open();
    // The counts settle within a second of the last drop.
    size_t reported = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < limit) {
        reported = ReportedDrops(root, ::getpid());
        if (gate.arrived + reported >= messages) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(gate.arrived + reported, messages)
        << gate.arrived << " arrived, " << reported << " reported dropped";
    EXPECT_GT(gate.arrived.load(), 0u);
    return reported;
}

TEST_F(BusFloodTest, EveryMessageArrivesOrTheRegistryReportsHowManyDidNot) {
    // 50,000 messages of 8 KiB do not fit the daemon's 32 MiB queue for one receiver.
    EXPECT_GT(FloodAndCount(lib_, Open(), Open(), root(), 50000), 0u);
}

// The registry is killed just before the flood: it is started again, and what the daemon
// logged meanwhile waited for it, so the drops are still reported.
TEST_F(BusFloodTest, DropsAreReportedAfterTheRegistryWasKilled) {
    TidewireHandle receiver = Open();
    TidewireHandle sender = Open();
    const pid_t killed = PidIn(root(), "registry.pid");
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    // 12,000 messages of 4 KiB on the wire are about 48 MiB: more than the receiver's 32 MiB
    // queue at the daemon holds.
    EXPECT_GT(FloodAndCount(lib_, receiver, sender, root(), 12000), 0u);
    const pid_t restarted = PidIn(root(), "registry.pid");
    EXPECT_NE(restarted, killed);
    EXPECT_EQ(::kill(restarted, 0), 0);
    std::ifstream log(root() + "/bus/registry.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("the credentials registry ended"), std::string::npos) << text;
}

}  // namespace
}  // namespace keelbasetest
