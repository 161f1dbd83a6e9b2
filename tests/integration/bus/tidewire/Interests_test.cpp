// Root's copies on the shared bus go out only for names another user's handle subscribes to
// there: the registry counts each subscription before the subscribe returns, and forgets it when
// it ends or its connection leaves; a registry that ends leaves every copy going out.
#include <dbus/dbus.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Interests.h"
#include "support/BusTestSupport.h"
#include "support/SharedCopyWatch.h"

namespace keelbasetest {
namespace {

using namespace std::chrono_literals;

class InterestsTest : public RootBusFixture {
protected:
    // Waits until the table root's handles read says `wanted` of the name.
    bool TableSays(const std::string& name, bool wanted) {
        auto table = tidewire::InterestTable::OpenForReading(RootBusFolder() + "/interests");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (table && table->Wanted(name) != wanted &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return table && table->Wanted(name) == wanted;
    }
    void Publish(TidewireHandle publisher, const std::vector<std::u16string>& names) {
        TidewireMessageHeader header = Template();
        for (const auto& name : names) {
            ASSERT_EQ(lib_->publish(publisher, &header, name.c_str(), u"root", u"{}"), 0u);
        }
    }
};

// Another user's subscriptions, step by step: what root publishes reaches that user exactly when
// it subscribes, and no copy of a name nobody there subscribes to goes to the shared bus.
TEST_F(InterestsTest, RootsCopiesGoToTheSharedBusOnlyForNamesAnotherUserSubscribesTo) {
    Pipe step, done;
    Pipe report;
    Peer user([&] {
        if (!zeltest::BecomeUser(zeltest::kNobodyId)) {
            return 90;
        }
        TidewireHandle bus = OpenInPeer();
        Recorder heard, patterned;
        uint32_t heardId = 0;
        if (bus == nullptr ||
            (heardId = lib_->subscribe(bus, &heard, &Recorder::OnMessage, u"test.heard")) == 0) {
            return 1;
        }
        report.Write("subscribed");
        // Root published test.quiet and test.heard.
        if (step.Read() != "go" || !heard.WaitFor(1, 60s)) {
            return 2;
        }
        // Its end is told without waiting; the next subscription's answer comes after it.
        if (lib_->unsubscribe(bus, heardId) != 0 ||
            lib_->subscribe(bus, &heard, &Recorder::OnMessage, u"test.sync") == 0) {
            return 3;
        }
        report.Write("unsubscribed");
        if (step.Read() != "go" ||
            lib_->subscribeFilter(bus, &patterned, &Recorder::OnMessage, u"test\\.any.*") == 0) {
            return 4;
        }
        report.Write("patterned");
        if (!patterned.WaitFor(1, 60s)) {
            return 5;
        }
        done.Read();
        // Leaves with its subscriptions: the registry forgets them as the connection goes.
        return heard.WaitFor(3, 60s) && heard.Count() == 3 ? 0 : 6;
    });
    ASSERT_EQ(report.Read(), "subscribed");
    SharedCopyWatch copies(root());
    ASSERT_TRUE(copies.ok());
    TidewireHandle publisher = Open();

    Publish(publisher, {u"test.quiet", u"test.heard"});
    EXPECT_EQ(copies.Until("test.heard"), std::vector<std::string>{"test.heard"});
    step.Write("go");

    ASSERT_EQ(report.Read(), "unsubscribed");
    Publish(publisher, {u"test.heard", u"test.sync"});
    EXPECT_EQ(copies.Until("test.sync"), std::vector<std::string>{"test.sync"});
    step.Write("go");

    ASSERT_EQ(report.Read(), "patterned");
    Publish(publisher, {u"test.anything", u"test.sync"});
    EXPECT_EQ(copies.Until("test.sync"), (std::vector<std::string>{"test.anything", "test.sync"}));
    done.Write("done");
    EXPECT_EQ(user.Wait(), 0);

    ASSERT_TRUE(TableSays("test.sync", false)) << "the departed connection is still counted";
    ASSERT_TRUE(copies.Declare("test.end"));
    Publish(publisher, {u"test.sync", u"test.anything", u"test.end"});
    EXPECT_EQ(copies.Until("test.end"), std::vector<std::string>{"test.end"});
}

// A registry that ends takes its counts with it: the supervisor marks the table, and every copy
// goes out from then on, to subscribers that could not have their subscription counted as well.
TEST_F(InterestsTest, ARegistryThatEndsLeavesEveryCopyGoingOut) {
    SharedCopyWatch copies(root());
    ASSERT_TRUE(copies.ok());
    TidewireHandle publisher = Open();
    ASSERT_TRUE(TableSays("test.quiet", false));
    std::ifstream pidFile(root() + "/bus/registry.pid");
    pid_t registry = 0;
    ASSERT_TRUE(pidFile >> registry);
    ASSERT_EQ(::kill(registry, SIGKILL), 0);
    ASSERT_TRUE(TableSays("test.quiet", true)) << "the table was not marked lost";
    Publish(publisher, {u"test.quiet"});
    EXPECT_EQ(copies.Until("test.quiet"), std::vector<std::string>{"test.quiet"});
}

}  // namespace
}  // namespace keelbasetest
