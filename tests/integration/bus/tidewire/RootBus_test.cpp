// The root bus: root's processes join it beside the shared bus, so what root sends to root goes
// through daemon queues no other user can fill. Root's messages reach root once and other users
// as ever; another user's flood of the root host on the shared bus costs root nothing; and no
// other user may connect to it.
#include <dbus/dbus.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Bus.h"
#include "core/ReplyConvention.h"
#include "support/BusTestSupport.h"
#include "support/ChildProgram.h"
#include "support/SharedCopyWatch.h"

namespace keelbasetest {
namespace {

std::string AddressIn(const std::string& file) {
    std::ifstream in(file);
    std::string address;
    std::getline(in, address);
    return address;
}

// Answers "test.ask" with "test.answer" (its payload echoed), on the handle it is given.
struct RootAnswerer {
    const TidewireFunctionTable* table = nullptr;
    TidewireHandle bus = nullptr;
    std::atomic<size_t> asked{0};

    static uint32_t OnAsk(void* data, const TidewireMessageHeader* request, const char16_t*,
                          const char16_t*, const char16_t* payload) {
        auto* self = static_cast<RootAnswerer*>(data);
        ++self->asked;
        TidewireMessageHeader reply = tidewire::ReplyHeaderFor(*request);
        return self->table->publish(self->bus, &reply, u"test.answer", u"root", payload);
    }
};

// Counts deliveries without keeping them (the flood's messages are 16 MB each).
struct DeliveryCount {
    std::atomic<size_t> count{0};
    static uint32_t OnMessage(void* data, const TidewireMessageHeader*, const char16_t*,
                              const char16_t*, const char16_t*) {
        ++static_cast<DeliveryCount*>(data)->count;
        return 0;
    }
};

using RootBusTest = RootBusFixture;

TEST_F(RootBusTest, NoOtherUserMayConnect) {
    struct stat folder {};
    ASSERT_EQ(::stat(RootBusFolder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    const std::string address = AddressIn(RootBusFolder() + "/address");
    ASSERT_FALSE(address.empty());

    // As started, the folder keeps other users from the socket; opened up, the daemon itself
    // still refuses them.
    struct Case {
        const char* what;
        mode_t folderMode;
    };
    const Case cases[] = {{"folder as started", 0700}, {"folder opened up", 0755}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(RootBusFolder().c_str(), c.folderMode), 0);
        Pipe result;
        Peer other([&] {
            if (!zeltest::BecomeUser(zeltest::kNobodyId)) {
                return 90;
            }
            DBusError error;
            dbus_error_init(&error);
            DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
            const bool registered = connection != nullptr && dbus_bus_register(connection, &error);
            result.Write(registered ? "connected" : "refused");
            dbus_error_free(&error);
            if (connection != nullptr) {
                dbus_connection_close(connection);
                dbus_connection_unref(connection);
            }
            return 0;
        });
        EXPECT_EQ(result.Read(), "refused");
        EXPECT_EQ(other.Wait(), 0);
    }
    ASSERT_EQ(::chmod(RootBusFolder().c_str(), 0700), 0);

    // Root joins it.
    std::unique_ptr<tidewire::Bus> bus = tidewire::Bus::Open();
    ASSERT_NE(bus, nullptr);
    EXPECT_TRUE(bus->OnRootBus());
    bus->Close();
}

// Root's publications reach a root subscriber once (from the root bus; their marked copies on the
// shared bus are passed over) and a user's subscriber once (from the shared bus); a user's request
// is answered by root on the shared bus, and root's request by root on the root bus.
TEST_F(RootBusTest, RootsMessagesReachRootOnceAndOtherUsersAsEver) {
    constexpr size_t kNotes = 5;
    Pipe ready, report, done;
    Peer user([&] {
        if (!zeltest::BecomeUser(zeltest::kNobodyId)) {
            return 90;
        }
        TidewireHandle bus = OpenInPeer();
        Recorder notes, answers;
        if (bus == nullptr ||
            lib_->subscribe(bus, &notes, &Recorder::OnMessage, u"test.note") == 0) {
            return 1;
        }
        ready.Write("ready");
        if (!notes.WaitFor(kNotes, 60s)) {
            report.Write("notes " + std::to_string(notes.Count()));
            return 2;
        }
        // After every note (on the shared bus, in order after root's copies to root): the
        // root subscriber has read any copy it would deliver twice.
        TidewireMessageHeader header = Template();
        lib_->publish(bus, &header, u"test.sync", u"user", u"{}");
        // The user's own request, answered by root.
        lib_->request(bus, 1, &answers, &Recorder::OnReply, &header, u"test.ask", u"user",
                      u"user-ask", 60000);
        std::string answer = "unanswered";
        if (answers.WaitFor(1, 60s)) {
            const Received got = answers.Items()[0];
            answer = std::to_string(got.status) + " " +
                     std::string(got.payload.begin(), got.payload.end());
        }
        report.Write(std::to_string(notes.Count()) + " " + answer);
        done.Read();
        return lib_->close(bus) == 0 ? 0 : 3;
    });
    ASSERT_EQ(ready.Read(), "ready");

    TidewireHandle subscriber = Open();
    TidewireHandle publisher = Open();
    Recorder notes, sync, answers;
    RootAnswerer answerer{lib_.table(), subscriber, {}};
    ASSERT_NE(lib_->subscribe(subscriber, &notes, &Recorder::OnMessage, u"test.note"), 0u);
    ASSERT_NE(lib_->subscribe(subscriber, &sync, &Recorder::OnMessage, u"test.sync"), 0u);
    ASSERT_NE(lib_->subscribe(subscriber, &answerer, &RootAnswerer::OnAsk, u"test.ask"), 0u);
    TidewireMessageHeader header = Template();
    for (size_t i = 0; i < kNotes; ++i) {
        ASSERT_EQ(lib_->publish(publisher, &header, u"test.note", u"root", u"{}"), 0u);
    }
    ASSERT_EQ(lib_->request(publisher, 7, &answers, &Recorder::OnReply, &header, u"test.ask",
                            u"root", u"root-ask", 60000),
              0u);
    ASSERT_TRUE(answers.WaitFor(1, 60s));
    EXPECT_EQ(answers.Items()[0].status, 0u);
    EXPECT_EQ(answers.Items()[0].payload, u"root-ask");

    EXPECT_EQ(report.Read(), std::to_string(kNotes) + " 0 user-ask");
    ASSERT_TRUE(sync.WaitFor(1, 60s));
    done.Write("done");
    EXPECT_EQ(user.Wait(), 0);
    // Closing runs every delivery that arrived.
    EXPECT_EQ(lib_->close(publisher), 0u);
    EXPECT_EQ(lib_->close(subscriber), 0u);
    handles_.clear();
    EXPECT_EQ(notes.Count(), kNotes);
    EXPECT_EQ(answerer.asked.load(), 2u);  // root's request once, the user's once
}

// With the shared bus's daemon stopped (as other users' stalled connections can hold it up),
// root's publisher goes on: its broadcasts reach root from the root bus, and what the shared bus
// cannot queue for other users is dropped there (one line), never waited for.
TEST_F(RootBusTest, RootsPublisherNeverWaitsForTheSharedBus) {
    // Nobody on the root bus takes the bulk: its daemon passes it over at once, so only the
    // shared bus could hold the publisher up.
    TidewireHandle subscriber = Open();
    TidewireHandle publisher = Open();
    Recorder after;
    ASSERT_NE(lib_->subscribe(subscriber, &after, &Recorder::OnMessage, u"test.after"), 0u);
    // Somebody on the shared bus wants the bulk, so root sends its copies there.
    SharedCopyWatch wanting(root());
    ASSERT_TRUE(wanting.ok());
    ASSERT_TRUE(wanting.Declare("test.bulk"));
    StderrToFile logged;
    std::ifstream pidFile(root() + "/bus/pid");
    pid_t daemon = 0;
    ASSERT_TRUE(pidFile >> daemon);
    constexpr size_t kBulk = 24;  // 2 MiB each: more than a handle queues for a bus
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    std::atomic<bool> done{false};
    std::thread publishing([&] {
        TidewireMessageHeader header = Template();
        const std::u16string payload(size_t(1) << 20, u'b');
        for (size_t i = 0; i < kBulk; ++i) {
            lib_->publish(publisher, &header, u"test.bulk", u"root", payload.c_str());
        }
        lib_->publish(publisher, &header, u"test.after", u"root", u"{}");
        done = true;
    });
    EXPECT_TRUE(after.WaitFor(1, 60s)) << "the publisher waited for the stopped shared bus";
    EXPECT_TRUE(done.load());
    ::kill(daemon, SIGCONT);
    publishing.join();
    EXPECT_NE(logged.Text().find("did not send \"test.bulk\" on the shared bus"), std::string::npos)
        << logged.Text();
}

// Another user floods the root host (a root subscriber) on the shared bus with cap-sized
// messages from two processes while root asks it one request after another and publishes to it:
// every request is answered and every publication arrives, and the root bus's registry reports
// nothing dropped for it.
TEST_F(RootBusTest, AnotherUsersFloodOfTheRootHostCostsRootNothing) {
    constexpr size_t kAsks = 20;
    // 8,000,000 characters: just under the bus's 16 MiB message cap.
    const auto floods = StartFloodsAsNobody(root(), "test.big", 8000000, 8000);
    TidewireHandle host = Open();
    TidewireHandle asker = Open();
    DeliveryCount big, notes;
    RootAnswerer answerer{lib_.table(), host, {}};
    ASSERT_NE(lib_->subscribe(host, &big, &DeliveryCount::OnMessage, u"test.big"), 0u);
    ASSERT_NE(lib_->subscribe(host, &notes, &DeliveryCount::OnMessage, u"test.note"), 0u);
    ASSERT_NE(lib_->subscribe(host, &answerer, &RootAnswerer::OnAsk, u"test.ask"), 0u);
    for (auto& flood : floods) {
        ASSERT_EQ(flood->ReadLine(60s), "publishing");
    }

    Recorder answers;
    TidewireMessageHeader header = Template();
    for (size_t i = 0; i < kAsks; ++i) {
        ASSERT_EQ(lib_->publish(asker, &header, u"test.note", u"root", u"{}"), 0u);
        ASSERT_EQ(lib_->request(asker, i, &answers, &Recorder::OnReply, &header, u"test.ask",
                                u"root", u"{}", 60000),
                  0u);
        ASSERT_TRUE(answers.WaitFor(i + 1, 60s)) << "request " << i << " unanswered";
    }
    uint64_t sent = 0;
    for (auto& flood : floods) {
        const std::string count = flood->ReadLine(60s);
        EXPECT_EQ(flood->Wait(), 0) << count;
        sent += std::stoull(count);
    }
    // More than the host's 32 MiB queue at the shared daemon holds.
    EXPECT_GE(sent, 3u);
    for (const Received& answer : answers.Items()) {
        EXPECT_EQ(answer.status, 0u);
    }
    EXPECT_EQ(answers.Count(), kAsks);
    EXPECT_EQ(lib_->close(asker), 0u);
    EXPECT_EQ(lib_->close(host), 0u);
    handles_.clear();
    EXPECT_EQ(notes.count.load(), kAsks);
    EXPECT_EQ(DropsReportedIn(RootBusFolder(), ::getpid()), 0u);
}

}  // namespace
}  // namespace keelbasetest
