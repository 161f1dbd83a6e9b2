// The registry service's limits: how its settings are read, and what one user may hold of the
// service (connections, memory of requests being received, the turn to write) against others.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "registry/ServiceSettings.h"
#include "registry/ServiceShares.h"

namespace {

using win32::registry::ParseServiceSettings;
using win32::registry::ServiceSettings;
using win32::registry::ServiceShares;
using Clock = ServiceShares::Clock;
using std::chrono::milliseconds;

TEST(ServiceSettingsTest, ReadsEachLimitAndRefusesWhatItCannotRead) {
    struct Case {
        const char* text;
        bool ok;
        std::function<bool(const ServiceSettings&)> holds;
    };
    const ServiceSettings defaults;
    const Case cases[] = {
        {"", true,
         [&](const ServiceSettings& s) { return s.changeLimitMs == defaults.changeLimitMs; }},
        {"# the machine's limits\n\n  change-limit = 250\r\nwrite-hold-limit=40\n", true,
         [](const ServiceSettings& s) {
             return s.changeLimitMs == 250 && s.writeHoldLimitMs == 40;
         }},
        {"connections-per-user = 3\n", true,
         [](const ServiceSettings& s) { return s.connectionsPerUser == 3; }},
        {"connections-per-user = 1000000\n", true,
         [](const ServiceSettings& s) { return s.connectionsPerUser == 1000000; }},
        {"frame-limit = 7\nconnections-per-user = 3\nframe-memory-per-user = 4096\n"
         "frame-memory = 8192",
         true,
         [](const ServiceSettings& s) {
             return s.frameLimitMs == 7 && s.connectionsPerUser == 3 &&
                    s.frameMemoryPerUser == 4096 && s.frameMemory == 8192;
         }},
        {"frame-memory = 1099511627776\n", true,
         [](const ServiceSettings& s) { return s.frameMemory == 1ull << 40; }},
        {"user-quota = 65536\n", true,
         [](const ServiceSettings& s) { return s.userQuota == 65536; }},
        {"user-quota = 1099511627776\n", true,
         [](const ServiceSettings& s) { return s.userQuota == 1ull << 40; }},
        {"change-calls = 8\n", true, [](const ServiceSettings& s) { return s.changeCalls == 8; }},
        {"change-calls = 0\n", false, nullptr},  // would refuse every change that writes
        {"change-limit = 0\n", false, nullptr},  // would end every change at once
        {"change-limit = -5\n", false, nullptr},
        {"change-limit = 5s\n", false, nullptr},
        {"change-limit =\n", false, nullptr},
        {"change-limit 5\n", false, nullptr},
        {"change-limits = 5\n", false, nullptr},
        {"connections-per-user = 1000001\n", false, nullptr},
        {"change-limit = 99999999999999999999999\n", false, nullptr},  // past 64 bits
        {"frame-memory = 1099511627777\n", false, nullptr},
        {"frame-memory = 99999999999999999999999\n", false, nullptr},
        {"user-quota = 0\n", false, nullptr},  // would refuse every write
        {"user-quota = 1099511627777\n", false, nullptr},
        {"users-quota = 1048576\nuser-quota = 65536\n", true,
         [](const ServiceSettings& s) { return s.usersQuota == 1048576 && s.userQuota == 65536; }},
        {"", true, [&](const ServiceSettings& s) { return s.usersQuota == defaults.usersQuota; }},
        {"users-quota = 0\n", false, nullptr},  // would refuse every user's write
        {"users-quota = 1099511627777\n", false, nullptr},
        {"", true,
         [&](const ServiceSettings& s) {
             return s.connections == 1024 && s.connections == defaults.connections &&
                    s.freeSpaceMargin == 64ull << 20;
         }},
        {"connections = 4\nconnections-per-user = 2\n", true,
         [](const ServiceSettings& s) { return s.connections == 4 && s.connectionsPerUser == 2; }},
        {"connections = 1000000\n", true,
         [](const ServiceSettings& s) { return s.connections == 1000000; }},
        {"connections = 0\n", false, nullptr},  // would refuse every connection
        {"connections = 1000001\n", false, nullptr},
        {"connection = 4\n", false, nullptr},
        // No margin: a user's write only has to fit in what is free.
        {"free-space-margin = 0\n", true,
         [](const ServiceSettings& s) { return s.freeSpaceMargin == 0; }},
        {"free-space-margin = 1125899906842624\n", true,
         [](const ServiceSettings& s) { return s.freeSpaceMargin == 1ull << 50; }},
        {"free-space-margin = 1125899906842625\n", false, nullptr},
        {"free-space-margin = 64M\n", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = ParseServiceSettings(c.text);
        ASSERT_EQ(parsed.ok(), c.ok);
        if (c.ok) {
            EXPECT_TRUE(c.holds(parsed.value));
        } else {
            EXPECT_EQ(parsed.error, static_cast<DWORD>(ERROR_BAD_CONFIGURATION));
        }
    }
}

ServiceSettings Small() {
    ServiceSettings s;
    s.connectionsPerUser = 2;
    s.frameMemoryPerUser = 100;
    s.frameMemory = 150;
    return s;
}

TEST(ServiceSharesTest, ConnectionsAreBoundedPerUserOnly) {
    ServiceShares shares(Small());
    EXPECT_TRUE(shares.AdmitConnection(1000));
    EXPECT_TRUE(shares.AdmitConnection(1000));
    EXPECT_FALSE(shares.AdmitConnection(1000));
    EXPECT_TRUE(shares.AdmitConnection(2000));  // another user is not kept out
    shares.EndConnection(1000);
    EXPECT_TRUE(shares.AdmitConnection(1000));
    EXPECT_FALSE(shares.AdmitConnection(1000));
}

// Several users fill the service's connections in all: the next one is refused whoever asks,
// the user at its own bound is refused for that, and a connection that ends makes room again.
TEST(ServiceSharesTest, ConnectionsOfAllUsersTogetherAreBounded) {
    ServiceSettings settings = Small();
    settings.connections = 3;
    ServiceShares shares(settings);
    using Refusal = ServiceShares::Refusal;
    struct Step {
        uid_t uid;
        bool admitted;
        Refusal why;
    };
    const Step steps[] = {
        {1000, true, Refusal::None},  {1000, true, Refusal::None},
        {2000, true, Refusal::None},  {3000, false, Refusal::All},  // a user without any connection
        {2000, false, Refusal::All},                                // a user below its own bound
        {1000, false, Refusal::User},  // a user at its own bound: that is its cause
        {3000, false, Refusal::All},   // refusals take no place
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.uid);
        Refusal why = Refusal::None;
        EXPECT_EQ(shares.AdmitConnection(step.uid, &why), step.admitted);
        EXPECT_EQ(why, step.why);
    }
    shares.EndConnection(2000);
    shares.EndConnection(4000);  // a user that had none gives back nobody's place
    Refusal why = Refusal::User;
    EXPECT_TRUE(shares.AdmitConnection(3000, &why));
    EXPECT_EQ(why, Refusal::None);
    EXPECT_FALSE(shares.AdmitConnection(2000, &why));
    EXPECT_EQ(why, Refusal::All);
}

TEST(ServiceSharesTest, RequestMemoryIsBoundedPerUserAndInAll) {
    ServiceShares shares(Small());
    EXPECT_TRUE(shares.TakeFrameMemory(1000, 60));
    EXPECT_TRUE(shares.TakeFrameMemory(1000, 40));
    EXPECT_FALSE(shares.TakeFrameMemory(1000, 1));  // the user's share is full
    EXPECT_TRUE(shares.TakeFrameMemory(2000, 50));
    EXPECT_FALSE(shares.TakeFrameMemory(3000, 1));  // everything is taken
    shares.GiveFrameMemory(1000, 100);
    EXPECT_TRUE(shares.TakeFrameMemory(3000, 100));
    EXPECT_FALSE(shares.TakeFrameMemory(2000, 1));
    // Giving back more than was taken (a connection that failed half-way) takes nothing from
    // the others' accounts.
    shares.GiveFrameMemory(2000, 1000);
    EXPECT_TRUE(shares.TakeFrameMemory(2000, 50));
    EXPECT_FALSE(shares.TakeFrameMemory(2000, 1));
}

TEST(ServiceSharesTest, AUsersWritesTakeTurnsAndWaitAsLongAsTheirTurnHeld) {
    ServiceShares shares(Small());
    const Clock::time_point t0 = Clock::now();
    Clock::time_point retryAt;
    ASSERT_TRUE(shares.TryWriteTurn(1000, t0, retryAt));
    // The same user's other connection waits until the turn comes back; another user does not.
    EXPECT_FALSE(shares.TryWriteTurn(1000, t0, retryAt));
    EXPECT_EQ(retryAt, Clock::time_point::max());
    EXPECT_FALSE(shares.TakeWriteTurn(1000, Clock::now()));  // no time left to wait
    EXPECT_TRUE(shares.TryWriteTurn(2000, t0, retryAt));
    shares.GiveWriteTurn(2000, Clock::duration::zero(), t0);

    // It held the registry's writes for 300 ms: the user's next turn comes 300 ms after.
    const Clock::time_point end = t0 + milliseconds(400);
    shares.GiveWriteTurn(1000, milliseconds(300), end);
    EXPECT_FALSE(shares.TryWriteTurn(1000, end + milliseconds(299), retryAt));
    EXPECT_EQ(retryAt, end + milliseconds(300));
    EXPECT_TRUE(shares.TryWriteTurn(2000, end, retryAt));
    EXPECT_TRUE(shares.TryWriteTurn(1000, end + milliseconds(300), retryAt));
}

TEST(ServiceSharesTest, AFreeTurnIsTakenWithoutWaiting) {
    ServiceShares shares(Small());
    EXPECT_TRUE(shares.TakeWriteTurn(1000, Clock::now() - milliseconds(1)));
    shares.GiveWriteTurn(1000, Clock::duration::zero());
    EXPECT_TRUE(shares.TakeWriteTurn(1000, Clock::now()));
}

}  // namespace
