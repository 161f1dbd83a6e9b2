#include "core/Registry.h"

#include <gtest/gtest.h>

namespace tidewire::registry {
namespace {

using namespace std::chrono_literals;
using Clock = PeerRecords::Clock;

PeerIdentity Peer(const std::string& name, uint32_t pid, uint32_t uid = 1000) {
    return PeerIdentity{name, uid, pid, 3};
}

TEST(PeerRecordsTest, KeepsADepartedConnectionForTheKeepTimeOnly) {
    PeerRecords records(60s, 100);
    const auto t0 = Clock::time_point{} + 1h;
    records.Add(Peer(":1.5", 42));
    ASSERT_TRUE(records.Find(":1.5", t0 + 24h).has_value());  // live: kept however long

    records.Departed(":1.5", t0);
    auto found = records.Find(":1.5", t0 + 59s);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->uniqueName, ":1.5");
    EXPECT_EQ(found->uid, 1000u);
    EXPECT_EQ(found->pid, 42u);
    EXPECT_EQ(found->sessionId, 3u);

    // A second notice of the same departure does not start the time again.
    records.Departed(":1.5", t0 + 30s);
    EXPECT_FALSE(records.Find(":1.5", t0 + 60s).has_value());
    EXPECT_EQ(records.Size(), 0u);
}

TEST(PeerRecordsTest, DropsTheOldestDepartedBeyondTheCapAndNeverALiveOne) {
    PeerRecords records(1h, 2);
    const auto t0 = Clock::time_point{} + 1h;
    for (uint32_t i = 1; i <= 4; ++i) {
        records.Add(Peer(":1." + std::to_string(i), i));
    }
    records.Departed(":1.1", t0);
    records.Departed(":1.2", t0 + 1s);
    records.Departed(":1.3", t0 + 2s);
    EXPECT_FALSE(records.Find(":1.1", t0 + 3s).has_value());
    EXPECT_TRUE(records.Find(":1.2", t0 + 3s).has_value());
    EXPECT_TRUE(records.Find(":1.3", t0 + 3s).has_value());
    EXPECT_TRUE(records.Find(":1.4", t0 + 3s).has_value());
}

TEST(PeerRecordsTest, AnotherUsersChurnPushesOutNoneOfRootsDepartedRecords) {
    PeerRecords records(1h, 3);
    const auto t0 = Clock::time_point{} + 1h;
    records.Add(Peer(":1.1", 1, 0));
    records.Add(Peer(":1.2", 2, 0));
    records.Departed(":1.1", t0);
    records.Departed(":1.2", t0 + 1s);
    // A user opens and closes many connections after root's left.
    for (uint32_t i = 100; i < 200; ++i) {
        const std::string name = ":1." + std::to_string(i);
        records.Add(Peer(name, i));
        records.Departed(name, t0 + 2s);
    }
    const auto later = t0 + 3s;
    EXPECT_TRUE(records.Find(":1.1", later).has_value());
    EXPECT_TRUE(records.Find(":1.2", later).has_value());
    EXPECT_FALSE(records.Find(":1.196", later).has_value());
    EXPECT_TRUE(records.Find(":1.197", later).has_value());
    EXPECT_TRUE(records.Find(":1.199", later).has_value());
    EXPECT_EQ(records.Size(), 5u);  // root's two and the user's newest three

    // Root's own are bound by the same number, and expire with the keep time.
    for (uint32_t i = 10; i < 14; ++i) {
        const std::string name = ":1." + std::to_string(i);
        records.Add(Peer(name, i, 0));
        records.Departed(name, later);
    }
    EXPECT_FALSE(records.Find(":1.1", later).has_value());
    EXPECT_TRUE(records.Find(":1.13", later).has_value());
    EXPECT_FALSE(records.Find(":1.13", later + 1h).has_value());
}

// What a new expectation announces: a uid's connections still on the bus, the newest of them in
// the order they registered (names are compared as registered, not as text: ":1.10" came last).
TEST(PeerRecordsTest, LiveGivesAUsersNewestConnectionsStillOnTheBusInRegistrationOrder) {
    PeerRecords records(1h, 100);
    const auto t0 = Clock::time_point{} + 1h;
    for (uint32_t i = 1; i <= 10; ++i) {
        records.Add(Peer(":1." + std::to_string(i), i, i % 2 == 0 ? 1000 : 0));
    }
    records.Departed(":1.8", t0);
    records.Departed(":1.99", t0);  // unknown: changes nothing
    const auto names = [&](uint32_t uid, size_t most) {
        std::string joined;
        for (const PeerIdentity& peer : records.Live(uid, most)) {
            joined += peer.uniqueName + " ";
        }
        return joined;
    };
    struct Case {
        uint32_t uid;
        size_t most;
        const char* expected;
    };
    for (const Case& c : {Case{1000, 16, ":1.2 :1.4 :1.6 :1.10 "}, Case{1000, 2, ":1.6 :1.10 "},
                          Case{0, 1, ":1.9 "}, Case{1000, 0, ""}, Case{7, 16, ""}}) {
        EXPECT_EQ(names(c.uid, c.most), c.expected) << "uid " << c.uid << ", " << c.most;
    }
    EXPECT_EQ(records.Live(1000, 16)[3].pid, 10u);
}

// Departures the registry was never told of (their notices dropped for its full queue) cannot
// grow a uid's live records past the connections the daemon lets a user hold: the oldest counts
// as departed then, and expires as any departed record does. Other uids and repeats are untouched.
TEST(PeerRecordsTest, AUidsLiveRecordsAreBoundByTheConnectionsAUserMayHold) {
    PeerRecords records(1h, 100, 3);
    const auto t0 = Clock::time_point{} + 1h;
    records.Add(Peer(":1.1", 1, 7), t0);
    for (uint32_t i = 2; i <= 5; ++i) {
        records.Add(Peer(":1." + std::to_string(i), i), t0);
        records.Add(Peer(":1.2", 2), t0 + 1s);  // a repeat: no new connection
    }
    std::string live;
    for (const PeerIdentity& peer : records.Live(1000, 16)) {
        live += peer.uniqueName + " ";
    }
    EXPECT_EQ(live, ":1.3 :1.4 :1.5 ");
    EXPECT_EQ(records.Live(7, 16).size(), 1u);
    EXPECT_TRUE(records.Find(":1.2", t0 + 59min).has_value());
    EXPECT_FALSE(records.Find(":1.2", t0 + 1h).has_value());
    EXPECT_TRUE(records.Find(":1.5", t0 + 24h).has_value());
    EXPECT_TRUE(records.Find(":1.1", t0 + 24h).has_value());
    EXPECT_EQ(records.Size(), 4u);
}

TEST(PeerRecordsTest, UnknownNamesAreNotInventedByDepartures) {
    PeerRecords records(1h, 10);
    const auto t0 = Clock::time_point{} + 1h;
    records.Departed(":1.9", t0);
    EXPECT_FALSE(records.Find(":1.9", t0).has_value());
    EXPECT_EQ(records.Size(), 0u);
}

}  // namespace
}  // namespace tidewire::registry
