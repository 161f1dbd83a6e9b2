// The stamp reader and the trusted-originator rule against a real bus, with a peer that runs
// as root (this test's own user) and one that runs as another Linux user.
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/bus/MessageOriginator.h"
#include "integration/bus/test/BusClientFixture.h"
#include "support/ChildProgram.h"

namespace {

using namespace Ostrand;
using bustest::Inbox;

// A peer that runs as `user` (empty: as this process's user).
class StampPeer : public zeltest::ChildProgram {
public:
    explicit StampPeer(const std::string& user) : ChildProgram(Start(user)) {}

private:
    static std::string Start(const std::string& user) {
        ::setenv("STAMP_PEER_USER", user.c_str(), 1);
        return ZEL_PATH_bus_stamp_peer;
    }
};

class MessageOriginatorTest : public bustest::BusClientIntegrationTest {
protected:
    std::vector<std::string> DaemonArguments() const override { return {"--user", "nobody"}; }
    void SetUp() override {
        nobody_ = ::getpwnam("nobody");
        if (::geteuid() != 0 || nobody_ == nullptr) {
            GTEST_SKIP() << "needs root and the user nobody";
        }
        // The other user must reach the bus socket inside the machine's folder.
        ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
        BusClientIntegrationTest::SetUp();
    }
    void TearDown() override {
        ::unsetenv("STAMP_PEER_USER");
        BusClientIntegrationTest::TearDown();
    }

    passwd* nobody_ = nullptr;
};

TEST_F(MessageOriginatorTest, AnotherUsersMessageIsUntrustedAndRootsIsTrusted) {
    struct Case {
        std::string user;
        DWORD uid;
        bool trusted;
    };
    const Case cases[] = {{"nobody", DWORD(nobody_->pw_uid), false}, {"", 0, true}};
    // The peers start before this process opens the bus (and so before it runs other threads
    // that might read the environment being changed).
    std::vector<std::unique_ptr<StampPeer>> peers;
    for (const Case& c : cases) {
        peers.push_back(std::make_unique<StampPeer>(c.user));
    }
    auto receiver = client();
    ASSERT_TRUE(receiver);
    Inbox inbox;
    ASSERT_EQ(receiver->subscribe(u"test.stamp", inbox.handler()), MODULE_STATUS_SUCCESS);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        StampPeer& peer = *peers[i];
        std::istringstream ready(peer.ReadLine());
        std::string word;
        DWORD uid = 0, pid = 0;
        ready >> word >> uid >> pid;
        ASSERT_EQ(word, "ready") << c.user;
        ASSERT_EQ(uid, c.uid);
        ASSERT_TRUE(peer.Send("publish test.stamp"));
        ASSERT_EQ(peer.ReadLine(), "published 0");
        ASSERT_TRUE(inbox.WaitFor(i + 1));
        const auto message = inbox.Messages().back();
        const MessageOriginator originator = readMessageOriginator(message->getHeader());
        EXPECT_EQ(originator.uid, c.uid) << c.user;
        EXPECT_EQ(originator.pid, DWORD(peer.pid())) << c.user;
        EXPECT_EQ(originator.busName.rfind(":1.", 0), 0u) << originator.busName;
        EXPECT_EQ(isTrustedOriginator(*message), c.trusted) << c.user;
    }
}

}  // namespace
