// A root handle's door for one user (core/ConsoleDoor.h) attacked as other uids: a third user is
// refused by the kernel, root's own process at the accept; the expected user's flood of held
// connections and its oversized record cost the door nothing past that user's own bounds, and
// the user's next process is heard with its own pid and uid. On the bus: a root handle's
// subscription from a user hears that user's next process through its door, each message once
// (the listener's copies passed over), and one larger than a door carries from the listener.
#include "core/ConsoleDoor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/Bus.h"
#include "core/BusWire.h"
#include "core/WireMessage.h"
#include "core/WorkerPool.h"
#include "support/BusTestSupport.h"
#include "support/ForkedProcess.h"
#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"

namespace {

using namespace std::chrono_literals;
constexpr uid_t kExpected = 4711;
constexpr uid_t kThird = 4712;

int Connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

// Whether root acknowledged the connection within a second.
bool Acknowledged(int fd) {
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char answer = 0;
    return ::recv(fd, &answer, 1, 0) == 1 && answer == 'k';
}

DBusMessage* Signal(const std::string& name) {
    const TidewireMessageHeader header{};
    const char16_t text[] = u"state";
    tidewire::WireFields fields;
    fields.name = name;
    fields.header = reinterpret_cast<const uint8_t*>(&header);
    fields.headerBytes = sizeof header;
    fields.sender = reinterpret_cast<const uint8_t*>(text);
    fields.senderBytes = 10;
    fields.payload = reinterpret_cast<const uint8_t*>(text);
    fields.payloadBytes = 10;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* message = tidewire::BuildWireMessage(fields, &error);
    dbus_error_free(&error);
    return message;
}

class ConsoleDoorTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        // Modes set whatever the umask: the door's user must pass through both folders.
        ::chmod(root().c_str(), 0755);
        ::mkdir((root() + "/bus").c_str(), 0755);
        ::chmod((root() + "/bus").c_str(), 0755);
        server_ = std::make_unique<tidewire::DoorServer>(
            root(), [this](DBusMessage* message, const tidewire::PeerIdentity& peer) {
                std::lock_guard lock(mutex_);
                heard_.push_back({dbus_message_get_sender(message), peer.pid, peer.uid});
                changed_.notify_all();
            });
    }

    struct Heard {
        std::string sender;
        uint32_t pid = 0;
        uint32_t uid = 0;
    };
    bool AwaitHeard(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return heard_.size() >= count; });
    }

    std::unique_ptr<tidewire::DoorServer> server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Heard> heard_;
};

TEST_F(ConsoleDoorTest, OnlyTheExpectedUserGetsInAndItsFloodCostsItsOwnBoundsAlone) {
    ASSERT_TRUE(server_->Open(kExpected));
    const std::string path = server_->PathOf(kExpected);
    ASSERT_FALSE(path.empty());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, kExpected);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A third user: the kernel refuses the socket. Root's own process: refused at the accept.
    EXPECT_EQ(zeltest::RunAsNobody(
                  root(), [&] { return Connect(path) == -EACCES ? 0 : 1; },
                  [] { return zeltest::BecomeUser(kThird); }),
              0);
    const int rootsOwn = Connect(path);
    ASSERT_GE(rootsOwn, 0);
    EXPECT_FALSE(Acknowledged(rootsOwn));
    ::close(rootsOwn);

    // The expected user holds more connections than the door takes, sending nothing, and sends
    // a record past the bound on one more: the door stays served.
    zeltest::ForkedProcess holder([&](zeltest::ForkedProcess& self) {
        if (!zeltest::BecomeUser(kExpected)) {
            return 90;
        }
        std::vector<int> held;
        size_t acknowledged = 0;
        for (size_t i = 0; i < tidewire::kMaxDoorConnections + 4; ++i) {
            const int fd = Connect(path);
            if (fd >= 0) {
                held.push_back(fd);
                acknowledged += Acknowledged(fd) ? 1 : 0;
            }
        }
        const std::vector<char> large(tidewire::kMaxDoorRecordBytes + 1, 'x');
        (void)!::send(held.front(), large.data(), large.size(), MSG_NOSIGNAL);
        self.Report(acknowledged == tidewire::kMaxDoorConnections ? 'h' : 'w');
        ::pause();
        return 0;
    });
    ASSERT_EQ(holder.AwaitReport(), 'h');
    holder.Kill();
    holder.Join();

    // The user's next process is heard, stamped with its own pid and uid.
    zeltest::ForkedProcess next([&](zeltest::ForkedProcess&) {
        if (!zeltest::BecomeUser(kExpected)) {
            return 90;
        }
        std::unique_ptr<tidewire::DoorClient> client = tidewire::DoorClient::Connect(root());
        if (!client || client->Doors() != 1) {
            return 2;
        }
        DBusMessage* message = Signal("test.state");
        client->Send(message);
        dbus_message_unref(message);
        return 0;
    });
    EXPECT_EQ(next.Join(), 0);
    ASSERT_TRUE(AwaitHeard(1));
    std::lock_guard lock(mutex_);
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0].pid, uint32_t(next.pid()));
    EXPECT_EQ(heard_[0].uid, kExpected);
    EXPECT_TRUE(server_->CameThroughDoor(kExpected, uint32_t(next.pid())));
    EXPECT_FALSE(server_->CameThroughDoor(kThird, uint32_t(next.pid())));
}

TEST_F(ConsoleDoorTest, TheLastCloseRemovesTheDoorAndAUserWithoutOneConnectsToNothing) {
    ASSERT_TRUE(server_->Open(kExpected));
    ASSERT_TRUE(server_->Open(kExpected));
    const std::string path = server_->PathOf(kExpected);
    server_->Close(kExpected);
    EXPECT_EQ(server_->PathOf(kExpected), path);
    server_->Close(kExpected);
    EXPECT_EQ(server_->PathOf(kExpected), "");
    // Served on the door's thread: the socket goes soon after.
    struct stat st {};
    for (int i = 0; i < 100 && ::lstat(path.c_str(), &st) == 0; ++i) {
        ::usleep(20'000);
    }
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(zeltest::RunAsNobody(
                  root(), [&] { return tidewire::DoorClient::Connect(root()) ? 1 : 0; },
                  [] { return zeltest::BecomeUser(kExpected); }),
              0);
}

// The niceness of each thread of this process.
std::vector<int> ThreadNiceness() {
    std::vector<int> all;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the command's closing parenthesis: state is the 3rd, nice the 19th.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 19 && fields >> field; ++i) {
        }
        all.push_back(std::stoi(field));
    }
    return all;
}

size_t ThreadsAtOtherUsersPriority() {
    const std::vector<int> all = ThreadNiceness();
    return size_t(std::count_if(all.begin(), all.end(), [](int nice) {
        return nice >= tidewire::WorkerPool::kLimitedNice;
    }));
}

// The door's thread serves one user's processes alone, so it runs at the priority of other
// users' deliveries; a process whose messages a door does not take says so once a minute, not
// once a message (its own log would otherwise grow with its own flood).
TEST_F(ConsoleDoorTest, ItsThreadYieldsAsOtherUsersWorkAndARefusedSendIsSaidOnceAMinute) {
    const size_t before = ThreadsAtOtherUsersPriority();
    ASSERT_TRUE(server_->Open(kExpected));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ThreadsAtOtherUsersPriority() == before && std::chrono::steady_clock::now() < deadline) {
        ::usleep(10'000);
    }
    EXPECT_EQ(ThreadsAtOtherUsersPriority(), before + 1);

    const std::string log = root() + "/client.log";
    zeltest::ForkedProcess sender([&](zeltest::ForkedProcess&) {
        // Its standard error, the process's own log, opened before it becomes the user.
        const int fd =
            ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
            return 91;
        }
        if (!zeltest::BecomeUser(kExpected)) {
            return 90;
        }
        std::unique_ptr<tidewire::DoorClient> client = tidewire::DoorClient::Connect(root());
        if (!client) {
            return 2;
        }
        DBusMessage* message = Signal(std::string(tidewire::kMaxDoorRecordBytes, 'n'));
        for (int i = 0; i < 200; ++i) {
            client->Send(message);
        }
        dbus_message_unref(message);
        return 0;
    });
    ASSERT_EQ(sender.Join(), 0);
    std::ifstream lines(log);
    size_t said = 0;
    for (std::string line; std::getline(lines, line);) {
        said += line.find("past what root's door takes") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(said, 1u);
}

// The bus open to nobody (the expected user) and daemon (uid 1, a third one).
class DoorOnTheBusTest : public keelbasetest::RootBusFixture {
protected:
    std::vector<std::string> DaemonArguments() const override {
        return {"--user", "nobody", "--user", "daemon"};
    }
};

TEST_F(DoorOnTheBusTest, AUsersNextProcessIsHeardThroughTheDoorEachMessageOnce) {
    using keelbasetest::Pipe;
    const std::u16string large(tidewire::kMaxDoorTextBytes / 2 + 1, u'x');
    Pipe goExpected, expectedDone, goThird, thirdDone;
    keelbasetest::Peer expected([&] {
        if (!zeltest::BecomeUser(zeltest::kNobodyId)) {
            return 90;
        }
        goExpected.Read();
        TidewireHandle bus = OpenInPeer();
        TidewireMessageHeader header = keelbasetest::Template();
        for (const std::u16string& payload :
             {std::u16string(u"one"), std::u16string(u"two"), large}) {
            if (bus == nullptr ||
                lib_->publish(bus, &header, u"test.state", u"expected", payload.c_str()) != 0) {
                return 1;
            }
        }
        const bool closed = lib_->close(bus) == 0;
        expectedDone.Write("sent");
        return closed ? 0 : 3;
    });
    // A third user the bus is open to: it has no door, and its message of the name reaches
    // nobody.
    keelbasetest::Peer third([&] {
        if (!zeltest::BecomeUser(1)) {
            return 90;
        }
        goThird.Read();
        TidewireHandle bus = OpenInPeer();
        TidewireMessageHeader header = keelbasetest::Template();
        const bool sent =
            bus != nullptr && lib_->publish(bus, &header, u"test.state", u"third", u"no") == 0;
        const bool closed = bus != nullptr && lib_->close(bus) == 0;
        thirdDone.Write("sent");
        return sent && closed ? 0 : 1;
    });

    std::unique_ptr<tidewire::Bus> receiver = tidewire::Bus::Open();
    ASSERT_NE(receiver, nullptr);
    keelbasetest::Recorder states;
    const uint32_t id = receiver->SubscribeFromUser(&states, &keelbasetest::Recorder::OnMessage,
                                                    u"test.state", zeltest::kNobodyId);
    ASSERT_NE(id, 0u);
    ASSERT_FALSE(receiver->ListenerName().empty());
    goThird.Write("go");
    ASSERT_EQ(thirdDone.Read(), "sent");
    EXPECT_EQ(third.Wait(), 0);
    goExpected.Write("go");
    ASSERT_EQ(expectedDone.Read(), "sent");
    EXPECT_EQ(expected.Wait(), 0);

    ASSERT_TRUE(states.WaitFor(3));
    // The listener has read all three as well; a copy of one it passed on would be delivered
    // within moments.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         receiver->ListenerMessagesRead() < 3 && std::chrono::steady_clock::now() < until;) {
        ::usleep(10'000);
    }
    EXPECT_EQ(receiver->ListenerMessagesRead(), 3u);
    ::usleep(200'000);
    const std::vector<keelbasetest::Received> items = states.Items();
    ASSERT_EQ(items.size(), 3u);
    size_t throughDoor = 0;
    std::u16string payloads;
    for (const keelbasetest::Received& item : items) {
        EXPECT_EQ(keelbasetest::OriginatorUid(item.header), uint32_t(zeltest::kNobodyId));
        EXPECT_EQ(keelbasetest::OriginatorPid(item.header), uint32_t(expected.pid()));
        uint64_t messageId = 0;
        std::memcpy(&messageId,
                    reinterpret_cast<const uint8_t*>(&item.header) +
                        offsetof(TidewireMessageHeader, messageId),
                    sizeof messageId);
        const bool door = uint32_t(messageId >> 32) == tidewire::kDoorConnectionNumber;
        throughDoor += door ? 1 : 0;
        EXPECT_EQ(door, item.payload != large) << "a message larger than a door carries";
        payloads += item.payload == large ? u"large;" : item.payload + u";";
    }
    EXPECT_EQ(throughDoor, 2u);
    EXPECT_NE(payloads.find(u"one;"), std::u16string::npos);
    EXPECT_NE(payloads.find(u"two;"), std::u16string::npos);
    EXPECT_NE(payloads.find(u"large;"), std::u16string::npos);
    EXPECT_EQ(receiver->Unsubscribe(id), 0u);
    EXPECT_EQ(receiver->Close(), 0u);
}

}  // namespace
