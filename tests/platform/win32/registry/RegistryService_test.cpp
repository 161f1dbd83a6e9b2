// The registry as the machine's owner keeps it: the database opened by no other user, and the
// machine's registry service serving each other user's process as that user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/win32/registry/RegistryPaths.h"
#include "platform/win32/registry/RegistryTestSupport.h"
#include "registry/Database.h"
#include "registry/Service.h"
#include "registry/ServiceWire.h"
#include "winbase_message.h"
#include "support/ForkedProcess.h"
#include "support/ProgramRunner.h"

namespace {

using regtest::Create;
using regtest::Key;
using regtest::Numbered;
using regtest::Open;

#define CHILD_EXPECT(cond, code) \
    if (!(cond))                 \
    return code

class RegistryServiceTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a child as another user";
        }
    }
    std::string Db() const { return root() + "/registry/registry.db"; }
    static mode_t Mode(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

TEST_F(RegistryServiceTest, NoOtherUserOpensTheDatabaseAndWithoutTheServiceNoneReachesIt) {
    // A machine made when the files were everyone's: the first use narrows them.
    ASSERT_EQ(::mkdir((root() + "/registry").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((root() + "/registry").c_str(), 01777), 0);
    int fd = ::open(Db().c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, 0666);
    ::close(fd);

    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon", key), 0);
    ASSERT_EQ(regtest::SetDword(key.get(), u"Version", 3), 0);
    EXPECT_EQ(Mode(root() + "/registry"), 0755u);
    EXPECT_EQ(Mode(Db()), 0600u);
    EXPECT_EQ(Mode(Db() + "-wal"), 0600u);

    const std::string db = Db();
    int status = zeltest::RunAsNobody(root(), [&db] {
        for (const std::string& file : {db, db + "-wal", db + "-shm"}) {
            CHILD_EXPECT(::open(file.c_str(), O_RDONLY) < 0 && errno == EACCES, 1);
        }
        Key read;
        CHILD_EXPECT(Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon", read, KEY_READ) ==
                         ERROR_SERVICE_NOT_ACTIVE,
                     2);
        CHILD_EXPECT(Create(HKEY_CURRENT_USER, u"Software\\Mine", read) == ERROR_SERVICE_NOT_ACTIVE,
                     3);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(RegistryServiceTest, ARegistryFolderOfAnotherUserIsNeverUsed) {
    const std::string folder = root() + "/registry";
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chown(folder.c_str(), zeltest::kNobodyId, zeltest::kNobodyId), 0);
    Key key;
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon", key), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(std::filesystem::exists(Db()));
}

TEST_F(RegistryServiceTest, TheServiceServesEachProcessAsItsUserWithHandlesOfItsOwn) {
    zeltest::RegistryService service(root());
    ASSERT_TRUE(service.started());
    win32::registry::UseRegistryServiceForThisProcess(true);
    Key shared;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Shared", shared), 0);
    const HKEY rootsHandle = shared.get();

    int status = zeltest::RunAsNobody(root(), [rootsHandle] {
        // The root process's handle is not this process's, though its number is the same.
        CHILD_EXPECT(regtest::SetDword(rootsHandle, u"stolen", 1) == ERROR_INVALID_HANDLE, 1);
        CHILD_EXPECT(RegCloseKey(rootsHandle) == ERROR_INVALID_HANDLE, 2);
        Key read;
        CHILD_EXPECT(Open(HKEY_LOCAL_MACHINE, u"Software\\Shared", read, KEY_READ) == 0, 3);
        CHILD_EXPECT(regtest::SetDword(read.get(), u"v", 1) == ERROR_ACCESS_DENIED, 4);
        Key mine;
        CHILD_EXPECT(Create(HKEY_CURRENT_USER, u"Software\\Mine", mine) == 0, 5);
        CHILD_EXPECT(regtest::SetDword(mine.get(), u"v", 7) == 0, 6);
        // One change of several calls: undone whole when it fails part-way, kept when it ends.
        CHILD_EXPECT(win32::registry::RunInOneTransaction([] {
                         Key k;
                         DWORD e = Create(HKEY_CURRENT_USER, u"Software\\Mine\\Half", k);
                         return e != 0 ? e : static_cast<DWORD>(ERROR_INVALID_DATA);
                     }) == ERROR_INVALID_DATA,
                     7);
        CHILD_EXPECT(Open(HKEY_CURRENT_USER, u"Software\\Mine\\Half", mine) == ERROR_FILE_NOT_FOUND,
                     8);
        CHILD_EXPECT(
            win32::registry::RunInOneTransaction([] {
                Key k;
                return static_cast<DWORD>(Create(HKEY_CURRENT_USER, u"Software\\Mine\\Whole", k));
            }) == 0,
            9);
        CHILD_EXPECT(Open(HKEY_CURRENT_USER, u"Software\\Mine\\Whole", mine) == 0, 10);
        return 0;
    });
    EXPECT_EQ(status, 0);

    // The handle the child could not use is still the root process's.
    EXPECT_EQ(regtest::SetDword(rootsHandle, u"kept", 1), 0);
    EXPECT_EQ(regtest::Query(shared.get(), u"stolen").error, ERROR_FILE_NOT_FOUND);
    // HKEY_CURRENT_USER was the caller's own hive, not root's.
    Key check;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Software\\Mine", check), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(Open(HKEY_USERS, u"S-1-22-1-65534\\Software\\Mine", check, KEY_READ), 0);
    EXPECT_EQ(regtest::Query(check.get(), u"v").data.size(), 4u);
    win32::registry::UseRegistryServiceForThisProcess(false);
}

// Connects to the machine's registry service without saying anything; -1 when that failed.
int ConnectQuietly() {
    auto socketPath = win32::registry::ServiceSocketPath();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.value.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

TEST_F(RegistryServiceTest, OneUsersIdleConnectionsKeepNoOtherUserOut) {
    zeltest::RegistryService service(root());
    ASSERT_TRUE(service.started());
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Shared", key), 0);
    std::vector<int> held;  // more than the service could ever serve at once
    for (int i = 0; i < 300; ++i) {
        held.push_back(ConnectQuietly());
        ASSERT_GE(held.back(), 0);
    }
    int status = zeltest::RunAsNobody(root(), [] {
        Key read;
        return Open(HKEY_LOCAL_MACHINE, u"Software\\Shared", read, KEY_READ) == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    for (int fd : held) {
        ::close(fd);
    }
}

TEST_F(RegistryServiceTest, MalformedRequestsEndOnlyTheirOwnConnection) {
    zeltest::RegistryService service(root());
    ASSERT_TRUE(service.started());
    const std::vector<std::vector<unsigned char>> requests = {
        {0xff, 0xff, 0xff, 0xff},                    // a frame over the limit
        {0x03, 0x00, 0x00, 0x00, 0x01, 0x00},        // cut short
        {0x01, 0x00, 0x00, 0x00, 0x63},              // no such operation
        {0x01, 0x00, 0x00, 0x00, 0x10},              // a commit outside a change
        {0x05, 0x00, 0x00, 0x00, 0x02, 0, 0, 0, 0},  // a create missing its arguments
    };
    for (const auto& request : requests) {
        int fd = ConnectQuietly();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        ::shutdown(fd, SHUT_WR);
        char answer[64];
        while (::recv(fd, answer, sizeof answer, 0) > 0) {
        }
        ::close(fd);
    }
    win32::registry::UseRegistryServiceForThisProcess(true);
    Key key;
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\StillServed", key), 0);
    win32::registry::UseRegistryServiceForThisProcess(false);
}

namespace wire = win32::registry::wire;
using wire::Op;
using Limits = zeltest::RegistryService::Settings;
using Clock = std::chrono::steady_clock;

// What "promptly" means below: far more than a write takes on a loaded machine, far less than
// the minute a change may last in these tests.
constexpr auto kPrompt = std::chrono::seconds(5);
// A user besides root and nobody.
constexpr uid_t kThirdUser = 4242;

bool BecomeThirdUser() {
    return zeltest::BecomeUser(kThirdUser);
}

uint64_t HandleOf(HKEY key) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
}

wire::Writer Request(Op op) {
    wire::Writer w;
    w.U8(static_cast<uint8_t>(op));
    return w;
}

// A connection that speaks the service's requests itself, as any process of a user can.
class RawClient {
public:
    RawClient() : fd_(ConnectQuietly()) {}
    ~RawClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    int fd() const { return fd_; }

    // Sends a request; the error its answer starts with (the rest in `rest`), or
    // ERROR_SERVICE_NOT_ACTIVE when the service closed the connection.
    DWORD Call(const wire::Writer& request, std::vector<BYTE>* rest = nullptr) {
        std::vector<BYTE> answer;
        if (fd_ < 0 || !wire::SendFrame(fd_, request.bytes()) ||
            wire::ReceiveFrame(fd_, answer, -1) != 0 || answer.size() < 4) {
            return ERROR_SERVICE_NOT_ACTIVE;
        }
        if (rest != nullptr) {
            rest->assign(answer.begin() + 4, answer.end());
        }
        wire::Reader r(answer);
        return r.U32();
    }
    DWORD Check(HKEY key) { return Call(Request(Op::CheckKey).U64(HandleOf(key))); }
    // Sends bytes as they come, a request's part say; false when the service closed it.
    bool Send(const void* data, size_t size) {
        return ::send(fd_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }
    // Waits until the service has read everything sent, or closed the connection; false when
    // neither happened within a few seconds.
    bool AwaitRead() const {
        for (auto until = Clock::now() + kPrompt; Clock::now() < until;) {
            int queued = 0;
            if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued == 0 || Closed(5)) {
                return true;
            }
        }
        return false;
    }
    // Whether the service closed the connection, waiting up to `ms` for it.
    bool Closed(int ms = 0) const {
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    void AwaitClosed() const {
        char c;
        while (::recv(fd_, &c, 1, 0) > 0) {
        }
    }

private:
    int fd_;
};

// The resident memory of a process, in bytes (0 when it cannot be read).
size_t ResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            size_t kib = 0;
            status >> kib;
            return kib << 10;
        }
    }
    return 0;
}

TEST_F(RegistryServiceTest, HalfSentRequestsHoldOnlyWhatHasArrived) {
    zeltest::RegistryService service(
        root(),
        Limits{"frame-limit = 60000\nframe-memory-per-user = 4194304\nframe-memory = 6291456\n"});
    ASSERT_TRUE(service.started());
    const pid_t pid = service.pid();
    ASSERT_GT(pid, 0);
    constexpr int kConnections = 16;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_EQ(clients.back()->Check(HKEY_LOCAL_MACHINE), 0);  // its thread serves it now
    }
    const size_t before = ResidentBytes(pid);
    ASSERT_GT(before, 0u);
    constexpr size_t kBound = 32u << 20;

    // Each announces the largest request there may be and sends its first byte.
    wire::Writer head;
    head.U32(wire::kMaxFrame).U8(static_cast<uint8_t>(Op::SetValue));
    for (auto& c : clients) {
        ASSERT_TRUE(c->Send(head.bytes().data(), head.bytes().size()));
        ASSERT_TRUE(c->AwaitRead());
    }
    EXPECT_LT(ResidentBytes(pid), before + kBound)
        << kConnections << " requests of " << wire::kMaxFrame << " bytes announced";
    EXPECT_EQ(std::count_if(clients.begin(), clients.end(), [](auto& c) { return c->Closed(); }),
              0);

    // Each sends most of a MiB more: the user's share of 4 MiB holds a few of them, the rest
    // are closed.
    const std::vector<BYTE> more((1 << 20) - 64, 0);
    for (auto& c : clients) {
        c->Send(more.data(), more.size());
        ASSERT_TRUE(c->AwaitRead());
    }
    EXPECT_LT(ResidentBytes(pid), before + kBound);
    const auto closed =
        std::count_if(clients.begin(), clients.end(), [](auto& c) { return c->Closed(); });
    EXPECT_GE(closed, kConnections - 4);
    EXPECT_LT(closed, kConnections);

    // Another user is served meanwhile.
    EXPECT_EQ(zeltest::RunAsNobody(
                  root(),
                  [] {
                      Key software;
                      return Open(HKEY_LOCAL_MACHINE, u"Software", software, KEY_READ) == 0 ? 0 : 1;
                  }),
              0);
}

TEST_F(RegistryServiceTest, ARequestThatStopsHalfWayIsDroppedAndAnIdleConnectionKept) {
    zeltest::RegistryService service(root(), Limits{"frame-limit = 200\n"});
    ASSERT_TRUE(service.started());
    RawClient idle;
    ASSERT_EQ(idle.Check(HKEY_LOCAL_MACHINE), 0);
    RawClient half;
    wire::Writer part;
    part.U32(100).U8(static_cast<uint8_t>(Op::CheckKey)).U32(0);
    ASSERT_TRUE(half.Send(part.bytes().data(), part.bytes().size()));
    const auto started = Clock::now();
    half.AwaitClosed();
    EXPECT_LT(Clock::now() - started, kPrompt);
    // Waiting between requests is no request that stopped half-way.
    EXPECT_EQ(idle.Check(HKEY_LOCAL_MACHINE), 0);
}

// The registry database and its write-ahead log, in bytes.
uint64_t RegistryFileBytes(const std::string& db) {
    uint64_t total = 0;
    for (const std::string& file : {db, db + "-wal"}) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        total += ec ? 0 : size;
    }
    return total;
}

// Writes `count` values of `size` bytes under HKEY_CURRENT_USER\Software\<name>.
DWORD WriteValues(const char16_t* name, int count, size_t size) {
    Key key;
    if (DWORD e = Create(HKEY_CURRENT_USER, (std::u16string(u"Software\\") + name).c_str(), key)) {
        return e;
    }
    const std::vector<BYTE> data(size, 0x5a);
    for (int i = 0; i < count; ++i) {
        if (DWORD e = RegSetValueExW(key.get(), Numbered(u"v", i).c_str(), 0, REG_BINARY,
                                     data.data(), static_cast<DWORD>(size))) {
            return e;
        }
    }
    return ERROR_SUCCESS;
}

// As the user `become` makes this process: a change that writes to the user's own hive, says so
// and waits for the parent's word, then commits. 0 when it committed.
int WriteAndHold(zeltest::ForkedProcess& self, bool (*become)()) {
    if (!become()) {
        return 90;
    }
    return win32::registry::RunInOneTransaction([&self]() -> DWORD {
               Key key;
               DWORD e = Create(HKEY_CURRENT_USER, u"Software\\Held", key);
               e = e != 0 ? e : regtest::SetDword(key.get(), u"v", 1);
               self.Report();
               self.WaitForGo();
               // The change's own key, written and read through the handle its call opened.
               e = e != 0 ? e : regtest::SetDword(key.get(), u"w", 2);
               return e != 0 ? e : static_cast<DWORD>(regtest::Query(key.get(), u"v").error);
           }) == 0
               ? 0
               : 1;
}

// As nobody: a change that reads and then waits for the parent's word; 0 when it committed.
int ReadAndWait(zeltest::ForkedProcess& self) {
    if (!zeltest::BecomeNobody()) {
        return 90;
    }
    return win32::registry::RunInOneTransaction([&self]() -> DWORD {
               Key software;
               const DWORD e = Open(HKEY_LOCAL_MACHINE, u"Software", software, KEY_READ);
               self.Report();
               self.WaitForGo();
               return e;
           }) == 0
               ? 0
               : 1;
}

// Whether the registry's writes are free this moment: a writer of its own gets them at once.
bool WritesAreFree(const std::string& db) {
    sqlite3* raw = nullptr;
    const bool free =
        sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    return free;
}

TEST_F(RegistryServiceTest, OpenChangesOfOtherUsersHoldNoneOfTheRegistrysWrites) {
    // Changes may last a day here: nothing below waits for them to end.
    zeltest::RegistryService service(root(), Limits{"change-limit = 86400000\n"});
    ASSERT_TRUE(service.started());
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);  // other users reach the service's socket
    std::vector<std::unique_ptr<zeltest::ForkedProcess>> holders;
    holders.push_back(std::make_unique<zeltest::ForkedProcess>(ReadAndWait));
    holders.push_back(std::make_unique<zeltest::ForkedProcess>(
        [](zeltest::ForkedProcess& self) { return WriteAndHold(self, zeltest::BecomeNobody); }));
    holders.push_back(std::make_unique<zeltest::ForkedProcess>(
        [](zeltest::ForkedProcess& self) { return WriteAndHold(self, BecomeThirdUser); }));
    for (auto& holder : holders) {
        ASSERT_EQ(holder->AwaitReport(), 'r');
    }
    // Two users' changes have written and fallen silent: nobody holds the writes.
    EXPECT_TRUE(WritesAreFree(Db()));
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\RootWrites", key), 0);
    ASSERT_EQ(regtest::SetDword(key.get(), u"round", 1), 0);
    // Nor the user's own turn to write: another process of the user writes meanwhile.
    EXPECT_EQ(zeltest::RunAsNobody(root(), [] { return WriteValues(u"Meanwhile", 1, 16); }), 0);
    // What the silent changes wrote is not there until they commit, and then whole.
    Key held;
    EXPECT_EQ(Open(HKEY_USERS, u"S-1-22-1-65534\\Software\\Held", held, KEY_READ),
              ERROR_FILE_NOT_FOUND);
    for (auto& holder : holders) {
        holder->Go();
        EXPECT_EQ(holder->Join(), 0);
    }
    for (const char16_t* user : {u"S-1-22-1-65534", u"S-1-22-1-4242"}) {
        ASSERT_EQ(
            Open(HKEY_USERS, (std::u16string(user) + u"\\Software\\Held").c_str(), held, KEY_READ),
            0);
        EXPECT_EQ(regtest::Query(held.get(), u"v").error, 0);
        EXPECT_EQ(regtest::Query(held.get(), u"w").error, 0);
    }
}

TEST_F(RegistryServiceTest, AChangeIsAppliedWholeAtItsEndWithItsHandlesAndNestedLevels) {
    zeltest::RegistryService service(root());
    ASSERT_TRUE(service.started());
    int status = zeltest::RunAsNobody(root(), [] {
        Key top;
        Key sub;
        const DWORD e = win32::registry::RunInOneTransaction([&]() -> DWORD {
            if (DWORD made = Create(HKEY_CURRENT_USER, u"Software\\Whole", top)) {
                return made;
            }
            // A key below a key the change made, through the change's handle.
            if (DWORD made = Create(top.get(), u"Sub", sub)) {
                return made;
            }
            top.reset();  // closed inside the change: its calls are still applied
            if (DWORD set = regtest::SetDword(sub.get(), u"kept", 1)) {
                return set;
            }
            // A nested level undone takes only its own calls.
            const DWORD inner = win32::registry::RunInOneTransaction([&]() -> DWORD {
                regtest::SetDword(sub.get(), u"undone", 1);
                return ERROR_INVALID_DATA;
            });
            if (inner != ERROR_INVALID_DATA) {
                return 100 + inner;
            }
            const LSTATUS undone = regtest::Query(sub.get(), u"undone").error;
            return undone == ERROR_FILE_NOT_FOUND ? 0u : 200u;
        });
        CHILD_EXPECT(e == 0, 1);
        // The handle the change opened names the stored key after it.
        CHILD_EXPECT(regtest::Query(sub.get(), u"kept").error == 0, 2);
        CHILD_EXPECT(regtest::SetDword(sub.get(), u"after", 1) == 0, 3);
        // A handle opened by a change that was undone names no key, though another key is
        // made after it.
        Key gone;
        CHILD_EXPECT(win32::registry::RunInOneTransaction([&]() -> DWORD {
                         Create(HKEY_CURRENT_USER, u"Software\\Gone", gone);
                         return ERROR_INVALID_DATA;
                     }) == ERROR_INVALID_DATA,
                     4);
        Key other;
        CHILD_EXPECT(Create(HKEY_CURRENT_USER, u"Software\\Other", other) == 0, 5);
        CHILD_EXPECT(regtest::SetDword(gone.get(), u"v", 1) == ERROR_KEY_DELETED, 6);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// The service's log.
std::string ServiceLog(const std::string& root) {
    std::ifstream in(root + "/registry/service.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The system's text of an error.
std::string TextOf(DWORD error) {
    char16_t text[256] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, text, 256, nullptr);
    std::string ascii;
    for (DWORD i = 0; i < n; ++i) {
        ascii += static_cast<char>(text[i]);
    }
    return ascii;
}

TEST_F(RegistryServiceTest, ARefusedWriteOrChangeNamesItsCause) {
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    struct Case {
        const char* what;
        const char* limits;
        // As nobody: reports once the parent may act, then waits for its word; the error.
        std::function<DWORD(zeltest::ForkedProcess&)> child;
        std::function<void(const std::string& root)> parent;  // between the report and the word
        DWORD error;
        const char* text;  // in the error's text
        const char* log;   // in the service's log
    };
    const Case cases[] = {
        {"a write past the user's quota", "user-quota = 32768\n",
         [](zeltest::ForkedProcess& self) {
             self.Report();
             const DWORD e = WriteValues(u"Big", 1, 100 << 10);
             // The reg tool says so in words.
             const auto reg = zeltest::RunProgramCaptured(
                 ZEL_PATH_reg, {"add", "HKCU\\Software\\Big", "/v", "r", "/t", "REG_BINARY", "/d",
                                std::string(80000, 'a'), "/f"});
             const bool said = (reg.out + reg.err).find("more than its quota") != std::string::npos;
             return said ? e : static_cast<DWORD>(ERROR_INVALID_DATA);
         },
         nullptr, ERROR_NOT_ENOUGH_QUOTA, "quota", "more than the quota"},
        {"a change past its time limit", "change-limit = 300\n",
         [](zeltest::ForkedProcess& self) {
             return win32::registry::RunInOneTransaction([&self]() -> DWORD {
                 Key key;
                 Create(HKEY_CURRENT_USER, u"Software\\Slow", key);
                 self.Report();
                 self.WaitForGo();
                 return static_cast<DWORD>(regtest::SetDword(key.get(), u"late", 1));
             });
         },
         [](const std::string& root) {
             // The service undoes the silent change once its limit passes, and says so.
             const auto until = Clock::now() + kPrompt;
             while (Clock::now() < until &&
                    ServiceLog(root).find("past its limit") == std::string::npos) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
         },
         ERROR_TIMEOUT, "timeout", "ran past its limit"},
        {"a change another writer got ahead of", "",
         [](zeltest::ForkedProcess& self) {
             return win32::registry::RunInOneTransaction([&self]() -> DWORD {
                 Key key;
                 const DWORD e = Create(HKEY_CURRENT_USER, u"Software\\Contested", key);
                 self.Report();
                 self.WaitForGo();
                 return e;
             });
         },
         [](const std::string&) {
             Key first;
             EXPECT_EQ(Create(HKEY_USERS, u"S-1-22-1-65534\\Software\\Contested", first), 0);
         },
         ERROR_TRANSACTIONAL_CONFLICT, "transaction", "another writer changed"},
        {"a change of more calls than a change may keep", "change-calls = 8\n",
         [](zeltest::ForkedProcess& self) {
             self.Report();
             return win32::registry::RunInOneTransaction([] { return WriteValues(u"Long", 9, 4); });
         },
         nullptr, ERROR_NOT_ENOUGH_MEMORY, "memory", "more than 8 calls"},
        // A margin larger than any volume's free space: every write that grows is refused.
        {"a write that would leave the registry's volume less than the margin free",
         "free-space-margin = 1125899906842624\n",
         [](zeltest::ForkedProcess& self) {
             self.Report();
             return WriteValues(u"Tight", 1, 16);
         },
         nullptr, ERROR_NOT_ENOUGH_QUOTA, "quota", "less than the margin of 1125899906842624"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zeltest::RegistryService service(root(), Limits{c.limits});
        ASSERT_TRUE(service.started());
        zeltest::ForkedProcess child([&c](zeltest::ForkedProcess& self) {
            if (!zeltest::BecomeNobody()) {
                return 90;
            }
            const DWORD e = c.child(self);
            return e == c.error ? 0 : static_cast<int>(e % 250 + 1);
        });
        ASSERT_EQ(child.AwaitReport(), 'r');
        if (c.parent) {
            c.parent(root());
        }
        child.Go();
        EXPECT_EQ(child.Join(), 0);
        EXPECT_NE(TextOf(c.error).find(c.text), std::string::npos) << TextOf(c.error);
        EXPECT_NE(ServiceLog(root()).find(c.log), std::string::npos) << ServiceLog(root());
    }
}

TEST_F(RegistryServiceTest, AUserHiveHoldsNoMoreThanItsQuotaThroughTheService) {
    zeltest::RegistryService service(root(), Limits{"user-quota = 262144\n"});
    ASSERT_TRUE(service.started());
    int status = zeltest::RunAsNobody(root(), [] {
        Key key;
        CHILD_EXPECT(Create(HKEY_CURRENT_USER, u"Software\\Big", key) == 0, 1);
        const std::vector<BYTE> data(100 << 10, 1);
        auto set = [&](const char16_t* name, size_t size) {
            return RegSetValueExW(key.get(), name, 0, REG_BINARY, data.data(),
                                  static_cast<DWORD>(size));
        };
        CHILD_EXPECT(set(u"a", 100 << 10) == 0, 2);
        CHILD_EXPECT(set(u"b", 100 << 10) == 0, 3);
        CHILD_EXPECT(set(u"c", 100 << 10) == ERROR_NOT_ENOUGH_QUOTA, 4);
        CHILD_EXPECT(regtest::Query(key.get(), u"c").error == ERROR_FILE_NOT_FOUND, 5);
        // A value made smaller, or one deleted, makes room again.
        CHILD_EXPECT(set(u"a", 10 << 10) == 0, 6);
        CHILD_EXPECT(set(u"c", 100 << 10) == 0, 7);
        CHILD_EXPECT(set(u"d", 100 << 10) == ERROR_NOT_ENOUGH_QUOTA, 8);
        CHILD_EXPECT(RegDeleteValueW(key.get(), u"b") == 0, 9);
        CHILD_EXPECT(set(u"d", 100 << 10) == 0, 10);
        // Fill what is left in ever smaller steps; then keys count too.
        int n = 0;
        for (size_t step : {size_t{16} << 10, size_t{512}}) {
            while (set(Numbered(u"f", n++).c_str(), step) == 0) {
            }
        }
        DWORD created = 0;
        for (int i = 0; i < 20 && created == 0; ++i) {
            Key sub;
            created = Create(key.get(), Numbered(u"k", i).c_str(), sub);
        }
        CHILD_EXPECT(created == ERROR_NOT_ENOUGH_QUOTA, 11);
        return 0;
    });
    EXPECT_EQ(status, 0);

    // Another user's hive is its own: it is not kept out.
    status = zeltest::RunAsNobody(
        root(), [] { return WriteValues(u"Mine", 2, 100 << 10) == 0 ? 0 : 1; }, BecomeThirdUser);
    EXPECT_EQ(status, 0);
    // The machine's owner, writing directly, has no quota: not in the full hive either.
    Key full;
    ASSERT_EQ(Create(HKEY_USERS, u"S-1-22-1-65534\\Software\\Big", full), 0);
    const std::vector<BYTE> large(1 << 20, 2);
    EXPECT_EQ(RegSetValueExW(full.get(), u"owner", 0, REG_BINARY, large.data(),
                             static_cast<DWORD>(large.size())),
              0);
}

TEST_F(RegistryServiceTest, AllUsersHivesTogetherHoldNoMoreThanTheUsersQuotaAndTheOwnerWritesOn) {
    // A user hive may hold 256 KiB and all of them together 384 KiB: two users fill the total
    // here, where the defaults take sixteen.
    zeltest::RegistryService service(root(), Limits{"user-quota = 262144\nusers-quota = 393216\n"});
    ASSERT_TRUE(service.started());
    // As the user `uid`: 0 when `body` answered `expected`.
    auto as = [&](uid_t uid, DWORD expected, DWORD (*body)()) {
        return zeltest::RunAsNobody(
            root(), [&] { return body() == expected ? 0 : 1; },
            [uid] { return zeltest::BecomeUser(uid); });
    };
    auto write = [] { return WriteValues(u"Mine", 2, 100 << 10); };
    auto writeMore = [] { return WriteValues(u"More", 1, 100 << 10); };
    EXPECT_EQ(as(zeltest::kNobodyId, ERROR_SUCCESS, write), 0);
    EXPECT_EQ(as(kThirdUser, ERROR_SUCCESS, [] { return WriteValues(u"Mine", 1, 100 << 10); }), 0);
    // The third user's hive holds far less than its own quota, but all hives together would
    // pass theirs.
    EXPECT_EQ(as(kThirdUser, ERROR_NOT_ENOUGH_QUOTA, writeMore), 0);
    EXPECT_NE(ServiceLog(root()).find("all users' hives together"), std::string::npos)
        << ServiceLog(root());

    // The owner writes on, in the machine's keys and in its own hive.
    const std::vector<BYTE> large(1 << 20, 2);
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        Key key;
        ASSERT_EQ(Create(hive, u"Software\\Owner", key), 0);
        EXPECT_EQ(RegSetValueExW(key.get(), u"owner", 0, REG_BINARY, large.data(),
                                 static_cast<DWORD>(large.size())),
                  0);
    }
    // What a user deletes makes room for every user again.
    EXPECT_EQ(
        as(zeltest::kNobodyId, ERROR_SUCCESS,
           [] { return static_cast<DWORD>(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Mine")); }),
        0);
    EXPECT_EQ(as(kThirdUser, ERROR_SUCCESS, writeMore), 0);
}

// As the user `become` makes this process: a call that connects, a word to the parent, and once
// the parent says so a write on the same connection. 0 when both were served.
int ConnectAndHold(zeltest::ForkedProcess& self, bool (*become)()) {
    if (!become()) {
        return 90;
    }
    Key key;
    DWORD e = Create(HKEY_CURRENT_USER, u"Software\\Held", key);
    self.Report();
    self.WaitForGo();
    e = e != 0 ? e : regtest::SetDword(key.get(), u"later", 1);
    return e == 0 ? 0 : 1;
}

// As nobody, in a process of its own (a connection of its own): what opening a machine key
// answers.
DWORD OpenAsNobody(const std::string& root) {
    const int status = zeltest::RunAsNobody(root, [] {
        Key key;
        switch (Open(HKEY_LOCAL_MACHINE, u"Software", key, KEY_READ)) {
            case ERROR_SUCCESS:
                return 0;
            case ERROR_SERVICE_NOT_ACTIVE:
                return 1;
            default:
                return 2;
        }
    });
    return status == 0   ? ERROR_SUCCESS
           : status == 1 ? ERROR_SERVICE_NOT_ACTIVE
                         : ERROR_INVALID_DATA;
}

// The service serves a bounded number of connections for all users together, one thread each:
// several users reach the bound, the next connection is refused though its user is under its own
// bound, and the connections open keep working. The owner writes directly meanwhile: it needs
// no connection.
TEST_F(RegistryServiceTest, AllUsersConnectionsTogetherAreBoundedAndThoseOpenKeepWorking) {
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    zeltest::RegistryService service(root(), Limits{"connections = 4\nconnections-per-user = 2\n"});
    ASSERT_TRUE(service.started());
    // Two of root's (answered: the service took them), one of nobody's, one of a third user's.
    RawClient first;
    RawClient second;
    ASSERT_EQ(first.Check(HKEY_LOCAL_MACHINE), 0u);
    ASSERT_EQ(second.Check(HKEY_LOCAL_MACHINE), 0u);
    std::vector<std::unique_ptr<zeltest::ForkedProcess>> holders;
    holders.push_back(std::make_unique<zeltest::ForkedProcess>(
        [](zeltest::ForkedProcess& self) { return ConnectAndHold(self, zeltest::BecomeNobody); }));
    holders.push_back(std::make_unique<zeltest::ForkedProcess>(
        [](zeltest::ForkedProcess& self) { return ConnectAndHold(self, BecomeThirdUser); }));
    for (auto& holder : holders) {
        ASSERT_EQ(holder->AwaitReport(), 'r');
    }

    // Nobody's second connection is within its own bound of two, not within all users' four.
    EXPECT_EQ(OpenAsNobody(root()), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    const auto logged = [&] {
        for (auto until = Clock::now() + kPrompt; Clock::now() < until;) {
            if (ServiceLog(root()).find("4 connections open together") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    EXPECT_TRUE(logged()) << ServiceLog(root());
    Key owner;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Owner", owner), 0);
    EXPECT_EQ(regtest::SetDword(owner.get(), u"written", 1), 0);

    // The connections open are served on.
    EXPECT_EQ(first.Check(HKEY_LOCAL_MACHINE), 0u);
    EXPECT_EQ(second.Check(HKEY_LOCAL_MACHINE), 0u);
    for (auto& holder : holders) {
        holder->Go();
        EXPECT_EQ(holder->Join(), 0);
    }
    // The connections of the processes that ended make room again, once the service has seen
    // them end.
    DWORD again = ERROR_SERVICE_NOT_ACTIVE;
    for (auto until = Clock::now() + kPrompt; again != 0 && Clock::now() < until;) {
        again = OpenAsNobody(root());
        if (again != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(again, 0u);
}

// The start warns when the machine root's volume keeps no blocks for root (as tmpfs); a volume
// with reserved blocks gets no warning. For the test's own volume and /dev/shm.
TEST(StartRegistryVolumeTest, WarnsWhenTheRootsVolumeKeepsNoBlocksForRoot) {
    int checked = 0;
    for (const std::string& parent : {std::string("/tmp"), std::string("/dev/shm")}) {
        SCOPED_TRACE(parent);
        struct statvfs volume {};
        std::string folder = parent + "/zel-machine-XXXXXX";
        if (::statvfs(parent.c_str(), &volume) != 0 || ::mkdtemp(folder.data()) == nullptr) {
            continue;  // a machine without /dev/shm
        }
        ++checked;
        const bool reserved = volume.f_bfree != volume.f_bavail || volume.f_bfree == 0;
        const zeltest::ProgramResult run =
            zeltest::RunProgramCaptured(ZEL_START_REGISTRY, {"start", "--root", folder});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const bool warned =
            run.err.find("start-registry: warning: the volume of " + folder) != std::string::npos;
        EXPECT_EQ(warned, !reserved) << run.err;
        EXPECT_EQ(zeltest::RunProgram(ZEL_START_REGISTRY, {"stop", "--root", folder}), 0);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    EXPECT_GT(checked, 0);
}

TEST_F(RegistryServiceTest, DeletedDataGivesItsSpaceBack) {
    zeltest::RegistryService service(root());
    ASSERT_TRUE(service.started());
    struct Case {
        const char* what;
        bool throughService;
    };
    for (const Case& c :
         {Case{"the owner, directly", false}, Case{"a user, through the service", true}}) {
        SCOPED_TRACE(c.what);
        auto run = [&](const std::function<DWORD()>& step) {
            if (!c.throughService) {
                return static_cast<int>(step());
            }
            return zeltest::RunAsNobody(root(), [&] { return step() == 0 ? 0 : 1; });
        };
        ASSERT_EQ(run([] { return WriteValues(u"Large", 8, 1 << 20); }), 0);
        const uint64_t full = RegistryFileBytes(Db());
        ASSERT_GT(full, 8u << 20);
        ASSERT_EQ(
            run([] {
                return static_cast<DWORD>(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Large"));
            }),
            0);
        EXPECT_LT(RegistryFileBytes(Db()), full - (6u << 20));
    }
}

TEST_F(RegistryServiceTest, ANewConnectionToTheRegistryWaitsForNoWriter) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon", key), 0);
    ASSERT_EQ(regtest::SetDword(key.get(), u"Version", 3), 0);
    // Another process holds the registry's writes.
    zeltest::ForkedProcess writer([](zeltest::ForkedProcess& self) {
        auto db = win32::registry::Database::ForThisThread();
        if (!db.ok() || db.value->Exec("BEGIN IMMEDIATE") != 0) {
            return 1;
        }
        self.Report();
        self.WaitForGo();
        return static_cast<int>(db.value->Exec("ROLLBACK"));
    });
    ASSERT_EQ(writer.AwaitReport(), 'r');
    // A thread's first use opens its own connection: it only reads, so it waits for nobody.
    const auto started = Clock::now();
    DWORD read = ERROR_INTERNAL_ERROR;
    std::thread([&read] {
        Key opened;
        read = Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon", opened, KEY_READ);
        read = read != 0 ? read : regtest::Query(opened.get(), u"Version").error;
    }).join();
    EXPECT_EQ(read, 0u);
    EXPECT_LT(Clock::now() - started, kPrompt);
    writer.Go();
    EXPECT_EQ(writer.Join(), 0);
}

TEST_F(RegistryServiceTest, ADatabaseThatKeepsFreedSpaceIsRebuiltOnceToGiveItBack) {
    // A machine made before freed space was given back: its database keeps it.
    ASSERT_EQ(WriteValues(u"Large", 8, 1 << 20), 0);
    auto db = win32::registry::Database::ForThisThread();
    ASSERT_TRUE(db.ok());
    ASSERT_EQ(db.value->Exec("PRAGMA auto_vacuum=NONE"), 0);
    ASSERT_EQ(db.value->Exec("VACUUM"), 0);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Large"), 0);
    const uint64_t kept = RegistryFileBytes(Db());
    EXPECT_GT(kept, 8u << 20);

    // The service's start (as any new connection of the owner) rebuilds it.
    zeltest::RegistryService service(root());
    ASSERT_TRUE(service.started());
    EXPECT_LT(RegistryFileBytes(Db()), kept - (6u << 20));
    win32::registry::Statement read(*db.value, "SELECT COUNT(*) FROM keys");
    ASSERT_EQ(read.Step(), SQLITE_ROW);  // the mode below is the one this read found
    win32::registry::Statement mode(*db.value, "PRAGMA auto_vacuum");
    ASSERT_EQ(mode.Step(), SQLITE_ROW);
    EXPECT_EQ(mode.Int(0), 2);  // incremental: from now on freed space goes back as it is freed
}

}  // namespace
