// VessoryModule.so hosted by the module host service on a real bus: viewers' questions answered
// from a vault, digests from the product's own components installed through the content server,
// a stranger's digest dropped, a stop that does not wait for a transfer, and the installed
// version kept recorded when the sequencer runs in the same service.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "diagnostics/names/ZelConstants.h"
#include "foundation/registry/CObfuscatedRegKey.h"
#include "UpdateFixture.h"
#include "support/BusDaemon.h"
#include "support/ChildProgram.h"
#include "support/OtherUser.h"
#include "support/ProgramRunner.h"

namespace {

using namespace std::chrono_literals;

constexpr char kApp[] = "product-app";
// A user besides root and the flooding nobody.
constexpr char kThirdUser[] = "daemon";
const std::string kKeelbase = std::filesystem::path(ZEL_PATH_keelbase_host).parent_path().string();

vaultfile::Description HostedVault(const std::string& version) {
    vaultfile::Description d;
    d.version = version;
    d.content = {{"en-us_cadence_offers", R"({"viewers":["Toast","Banner"]})"},
                 {"en-us_cadence_offers_toast_on_ok",
                  "Offer " + version + " for #client_id# (#alert_id#) {brand}"}};
    d.resources = {{"{brand}", "Brand"}};
    return d;
}

class VessoryHostedTest : public updatetest::UpdateTest {
protected:
    void SetUp() override {
        OnOwnThread([this] { UpdateTest::SetUp(); });
        if (HasFatalFailure()) {
            return;
        }
        std::filesystem::create_directories(CacheFolder());
        std::string error;
        OnOwnThread([&] {
            EXPECT_TRUE(
                vaultfile::MakeVault(HostedVault("v1"), {}, VaultPath(kApp).string(), error))
                << error;
        });
        ASSERT_FALSE(HasFailure());
        // Nobody may join the bus too, so a stranger's request reaches the module, and daemon,
        // the third user the floods' tests ask for.
        bus_ = std::make_unique<zeltest::BusDaemon>(
            TIDEWIRE_START_BUS, root(),
            std::vector<std::string>{"--user", "nobody", "--user", kThirdUser});
        ASSERT_TRUE(bus_->started());
        Run(ZEL_PATH_reg, {"add", "HKLM\\Software\\Quillon\\Keelbase", "/v", "Install Dir", "/t",
                           "REG_SZ", "/d", kKeelbase + "/", "/f"});
        SeedPlatform();
        // The service logs into files (its failures are checked there).
        OnOwnThread([] {
            Ambertide::CObfuscatedRegKey logging;
            ASSERT_EQ(logging.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillon\\Logging"), 0);
            ASSERT_EQ(logging.SetDWORDValue(u"Logging Mechanism", 1), 0);
        });
        ASSERT_FALSE(HasFailure());
        StartHost();
    }
    void TearDown() override {
        zeltest::RunProgram(kKeelbase + "/start-host", {"stop", "--root", root()});
        bus_.reset();
        UpdateTest::TearDown();
    }

    // Runs this process's registry work on a thread of its own. A thread keeps its registry
    // connection while it lives; once the work's thread has ended, the machine's registry is held
    // open by the service alone, as on a real machine, where the tools that read it come and go.
    static void OnOwnThread(const std::function<void()>& work) { std::thread(work).join(); }
    static std::u16string LastSync(const std::u16string& app) {
        std::u16string value;
        OnOwnThread([&] { value = UpdateTest::LastSync(app); });
        return value;
    }

    void Run(const std::string& program, const std::vector<std::string>& args) {
        std::string output;
        ASSERT_EQ(zeltest::RunProgram(program, args, &output), 0) << args[0] << output;
    }
    void SeedPlatform() {
        const std::string messaging = helper::ToUTF8(Messaging::Constants::kMessagingApplicationId);
        const std::string policy = root() + "/policy.json";
        std::ofstream(policy) << R"({"policy_general_settings":{"product-app":{)"
                                 R"("message_categories":{"offers":{"enabled":"1"}}}}})";
        Run(ZEL_PATH_marl, {"register", ZEL_PATH_Marl});
        Run(ZEL_PATH_marl, {"policy", "set", messaging, policy});
        Run(ZEL_PATH_marl, {"appinfo", "set", "device-42", "Unused=https://unused.quillon/"});
    }
    // The modules the service hosts besides the vault (host.xml's Module elements).
    virtual std::string OtherModules() const { return ""; }
    void StartHost() {
        const std::string module = ZEL_PATH_VessoryModule;
        const std::string config = root() + "/host.xml";
        std::ofstream(config) << "<Application appcode='KeelbaseHost'><Modules>"
                                 "<Module name='VessoryModule' binary_file='VessoryModule.so' "
                                 "binary_path='" +
                                     std::filesystem::path(module).parent_path().string() +
                                     "' start_type='delayed'/>" + OtherModules() +
                                     "</Modules></Application>";
        Run(kKeelbase + "/start-host", {"start", "--root", root(), "--config", config});
    }

    // The bus tool's record line of the reply to one request.
    static std::string Request(const std::string& name, const std::string& payload) {
        std::string output;
        const std::string noInput;
        zeltest::RunProgram(ZEL_PATH_bus, {"request", name, payload, "--timeout", "60000"}, &output,
                            &noInput);
        return output;
    }
    static std::string ContentRequest() {
        return R"({"caller":"viewer","appid":"product-app","culture":"en-US","category":"offers",)"
               R"("eventtype":"cadence","productstate":"on","productstatus":"ok",)"
               R"("alertid":"alert-9","viewertype":"Toast","contextinfo":""})";
    }

    // Another user (nobody) publishes the message as fast as the bus takes it, for the given
    // milliseconds; the flood has begun when this returns.
    std::unique_ptr<zeltest::ChildProgram> StartFloodAsNobody(const std::string& name,
                                                              const std::string& payload,
                                                              int milliseconds) {
        const std::string machine = root();
        auto flood = std::make_unique<zeltest::ChildProgram>(
            ZEL_PATH_bus,
            std::vector<std::string>{"publish", name, payload, "--for",
                                     std::to_string(milliseconds)},
            [machine](const std::string& program, const std::vector<std::string>& args, int out,
                      int in) { return zeltest::StartAsNobody(machine, program, args, out, in); });
        EXPECT_EQ(flood->ReadLine(), "publishing");
        return flood;
    }

    // Root's own content request is answered from the vault, and its digest of v2 is taken.
    void ExpectRootsRequestAndDigestServed() {
        std::string answer;
        const std::string noInput;
        zeltest::RunProgram(
            ZEL_PATH_bus,
            {"request", "zel.message.get.content", ContentRequest(), "--timeout", "30000"}, &answer,
            &noInput);
        EXPECT_NE(answer.find("Offer v1 for device-42"), std::string::npos) << answer;
        EXPECT_NE(Request("zel.message.digest.available", Digest("v2.gz", "v2"))
                      .find(R"("payload":"Success")"),
                  std::string::npos);
    }
    std::string Digest(const std::string& file, const std::string& version) {
        return vaultfile::MakeDigest(kApp, "https://vault.quillon/vaults/" + file, version,
                                     "device-42");
    }
    // Waits (up to 240 s: the sanitizer build is slow at vault opens) until the application's
    // installed version is this one.
    bool WaitForVersion(const std::u16string& version) {
        for (int i = 0; i < 4800 && LastSync(u"product-app") != version; ++i) {
            std::this_thread::sleep_for(50ms);
        }
        return LastSync(u"product-app") == version;
    }

    // Waits (up to 240 s) until a log file of the machine holds the text.
    bool WaitForLog(const std::string& text) {
        for (int i = 0; i < 4800; ++i) {
            if (LogsHold(text)) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // The update makes and removes folders meanwhile: a walk that meets one vanishing ends, and
    // the next call walks again.
    bool LogsHold(const std::string& text) const {
        std::error_code code;
        for (std::filesystem::recursive_directory_iterator it(root(), code), end;
             !code && it != end; it.increment(code)) {
            const std::filesystem::directory_entry& entry = *it;
            std::error_code gone;
            if (!entry.is_regular_file(gone) || entry.path().extension() != ".log" ||
                entry.path().string().find("QNLOGS") == std::string::npos) {
                continue;
            }
            const std::string bytes = updatetest::ReadBytes(entry.path());
            std::u16string utf16((bytes.size() / 2), u'\0');
            std::memcpy(utf16.data(), bytes.data(), utf16.size() * 2);
            if (helper::ToUTF8(utf16).find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The daemon dropped nothing to root's processes (the service, the tools root ran): the
    // service read its connection as fast as the daemon passed the flood on. The registry writes
    // its drop lines at most once a second, so the flood's last ones are in by now.
    // Nothing of root's was dropped. Root reaches the host through the root bus, which no other
    // user joins: no drop at all there. On the shared bus the host's queue holds the flood and
    // root's marked copies, which the host has from the root bus as well, so the daemon may drop
    // there whenever the host reads more slowly than the flood comes (a loaded machine); no
    // other process of root's takes the flood, so none of theirs overflows.
    void ExpectNoRootDrops(const std::string& sent, pid_t host) {
        std::this_thread::sleep_for(1500ms);  // the registries report drops once a second
        EXPECT_EQ(zeltest::DropsReportedIn(root() + "/bus/root", [](pid_t, uid_t) { return true; }),
                  0u)
            << "the flood sent " << sent;
        EXPECT_EQ(
            zeltest::DropsReportedIn(
                root() + "/bus", [host](pid_t pid, uid_t uid) { return uid == 0 && pid != host; }),
            0u)
            << "the flood sent " << sent;
    }
    pid_t HostPid() const {
        pid_t host = 0;
        std::ifstream(root() + "/host/pid") >> host;
        return host;
    }

    // A third user asks for content while the flood runs: its request, answered, ends the
    // program that printed the answer.
    std::unique_ptr<zeltest::ChildProgram> StartThirdUsersRequest() {
        const passwd* third = ::getpwnam(kThirdUser);
        if (third == nullptr) {
            ADD_FAILURE() << "no user " << kThirdUser;
            return nullptr;
        }
        return std::make_unique<zeltest::ChildProgram>(
            ZEL_PATH_bus,
            std::vector<std::string>{"request", "zel.message.get.content", ContentRequest(),
                                     "--timeout", "60000"},
            zeltest::UserSpawner(root(), third->pw_uid));
    }
    void ExpectThirdUserAnswered(zeltest::ChildProgram& request) {
        std::string output;
        for (std::string line = request.ReadLine(90s); line != "<closed>" && line != "<timeout>";
             line = request.ReadLine(90s)) {
            output += line + "\n";
        }
        EXPECT_EQ(request.Wait(), 0) << output;
        EXPECT_NE(output.find(" for device-42"), std::string::npos) << output;
    }

    std::unique_ptr<zeltest::BusDaemon> bus_;
};

TEST_F(VessoryHostedTest, ViewersAreAnsweredFromTheAttachedVault) {
    const std::string query =
        Request("zel.message.query.cache",
                R"({"caller":"viewer","appid":"product-app","culture":"en-US","category":"offers",)"
                R"("eventtype":"cadence","productstate":"on","productstatus":"ok"})");
    EXPECT_NE(query.find(R"("name":"zel.message.cache")"), std::string::npos) << query;
    EXPECT_NE(query.find(R"("sender":"Vessory")"), std::string::npos) << query;
    EXPECT_NE(query.find(R"(\"actioncode\":\"show\",\"viewers\":[\"Toast\",\"Banner\"])"),
              std::string::npos)
        << query;

    std::string content = Request("zel.message.get.content", ContentRequest());
    EXPECT_NE(content.find(R"(Offer v1 for device-42 (alert-9) Brand)"), std::string::npos)
        << content;
    EXPECT_NE(content.find(R"(\"alertid\":\"alert-9\")"), std::string::npos) << content;
    const size_t session = content.find(R"(\"sessionid\":\")");
    ASSERT_NE(session, std::string::npos) << content;
    const size_t id = session + std::string(R"(\"sessionid\":\")").size();
    EXPECT_EQ(content.find(R"(\")", id), id + 36) << content;
}

TEST_F(VessoryHostedTest, ARootDigestIsInstalledAndServed) {
    // The retrieval module's digest (a root process): installed, then served.
    const std::string published = Publish("v2.gz", HostedVault("v2"));
    Serve(R"("v2.gz": [ { "file": ")" + published + R"(" } ])");
    const std::string reply = Request("zel.message.digest.available", Digest("v2.gz", "v2"));
    EXPECT_NE(reply.find(R"("payload":"Success")"), std::string::npos) << reply;
    ASSERT_TRUE(WaitForVersion(u"v2"));
    const std::string content = Request("zel.message.get.content", ContentRequest());
    EXPECT_NE(content.find("Offer v2 for device-42"), std::string::npos) << content;
}

// With the service stopped and the Cache folder left open to all (as an earlier version could
// leave it), another user plants a pipe and a newer file of the served application in other
// letter case. At the next start the service is ready at once (nothing waits on the pipe), root's
// vault is served unchanged, and both planted files are reported and left where they are.
TEST_F(VessoryHostedTest, FilesAUserPlantedInALooseCacheFolderAreReportedAndLeft) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    zeltest::RunProgram(kKeelbase + "/start-host", {"stop", "--root", root()});
    const std::filesystem::path vault = VaultPath(kApp);
    const std::string rootsVault = updatetest::ReadBytes(vault);
    ASSERT_EQ(::chmod(CacheFolder().c_str(), 0777), 0);
    const std::string pipe = (CacheFolder() / "fifoapp.db").string();
    const std::string newer = (CacheFolder() / "PRODUCT-APP.db").string();
    std::string noise(8192, '\0');
    std::ifstream("/dev/urandom", std::ios::binary)
        .read(noise.data(), std::streamsize(noise.size()));
    // The child runs system calls only: the test's threads may hold locks of the allocator.
    const int planted = zeltest::RunAsNobody(root(), [&] {
        if (::mkfifo(pipe.c_str(), 0666) != 0) {
            return 1;
        }
        const int fd = ::open(newer.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || ::write(fd, noise.data(), noise.size()) != ssize_t(noise.size())) {
            return 2;
        }
        const timespec year2099[2] = {{4070908800, 0}, {4070908800, 0}};
        return ::futimens(fd, year2099) == 0 && ::close(fd) == 0 ? 0 : 3;
    });
    ASSERT_EQ(planted, 0);

    StartHost();
    const std::string content = Request("zel.message.get.content", ContentRequest());
    EXPECT_NE(content.find("Offer v1 for device-42"), std::string::npos) << content;
    EXPECT_TRUE(
        WaitForLog("fifoapp.db is not used and left where it is: a pipe, socket or device"));
    EXPECT_TRUE(
        WaitForLog("PRODUCT-APP.db is not used and left where it is: owned by another user"));

    struct stat st {};
    ASSERT_EQ(::lstat(vault.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(updatetest::ReadBytes(vault), rootsVault);
    ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_uid, zeltest::kNobodyId);
    ASSERT_EQ(::lstat(newer.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, zeltest::kNobodyId);
    EXPECT_EQ(updatetest::ReadBytes(newer), noise);
    // The tightening at start still holds: nobody else writes in the folder again.
    ASSERT_EQ(::stat(CacheFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(VessoryHostedTest, AStrangersDigestIsAnsweredButNotInstalled) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const std::string stranger = Publish("s.gz", HostedVault("stranger"));
    const std::string published = Publish("v3.gz", HostedVault("v3"));
    Serve(R"("s.gz": [ { "file": ")" + stranger + R"(" } ], "v3.gz": [ { "file": ")" + published +
          R"(" } ])");
    const std::string bus = ZEL_PATH_bus;
    const std::string digest = Digest("s.gz", "stranger");
    const int asked = zeltest::RunAsNobody(root(), [&] {
        std::string output;
        const std::string noInput;
        zeltest::RunProgram(
            bus, {"request", "zel.message.digest.available", digest, "--timeout", "30000"}, &output,
            &noInput);
        return output.find(R"("payload":"Success")") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(asked, 0);
    // Digests run in arrival order: once root's is installed, a queued stranger's would have
    // been fetched before it.
    Request("zel.message.digest.available", Digest("v3.gz", "v3"));
    ASSERT_TRUE(WaitForVersion(u"v3"));
    for (const auto& request : server().Requests()) {
        EXPECT_EQ(request.path.find("s.gz"), std::string::npos) << request.path;
    }
    // Read-only questions are answered to anyone.
    const std::string query = ContentRequest();
    const int answered = zeltest::RunAsNobody(root(), [&] {
        std::string output;
        const std::string noInput;
        zeltest::RunProgram(bus,
                            {"request", "zel.message.get.content", query, "--timeout", "30000"},
                            &output, &noInput);
        return output.find("Offer v3") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(answered, 0);
    // A live message spends the device's tokens: refused to another user outside the console
    // session.
    const int live = zeltest::RunAsNobody(root(), [&] {
        std::string output;
        const std::string noInput;
        zeltest::RunProgram(
            bus,
            {"request", "zel.message.get.live", R"({"appid":"product-app"})", "--timeout", "30000"},
            &output, &noInput);
        return output.find(
                   R"("name":"zel.message.live.failed","sender":"Vessory","payload":"5")") !=
                       std::string::npos
                   ? 0
                   : 1;
    });
    EXPECT_EQ(live, 0);
}

// The threads of a process.
size_t TaskCount(pid_t pid) {
    std::error_code error;
    size_t count = 0;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

TEST_F(VessoryHostedTest, AnotherUsersFloodStarvesNeitherRootsRequestsNorItsDigests) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const std::string published = Publish("v2.gz", HostedVault("v2"));
    Serve(R"("v2.gz": [ { "file": ")" + published + R"(" } ])");
    // Answered once, so the service runs as it does on a machine in use.
    ASSERT_NE(Request("zel.message.get.content", ContentRequest()).find("Offer v1"),
              std::string::npos);
    const pid_t host = HostPid();
    ASSERT_GT(host, 0);
    const size_t threadsBefore = TaskCount(host);
    const auto outboxBytes = [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(root() + "/marl/outbox.jsonl", error);
        return error ? uintmax_t(0) : size;
    };
    const uintmax_t outboxBefore = outboxBytes();

    // Another user asks for content as fast as the bus takes it, for three seconds.
    const auto flood = StartFloodAsNobody("zel.message.get.content", ContentRequest(), 3000);

    // Meanwhile root's own request is answered, its digest is taken, and a third user is
    // answered too.
    const auto third = StartThirdUsersRequest();
    ExpectRootsRequestAndDigestServed();
    const size_t threadsDuring = TaskCount(host);
    const std::string sent = flood->ReadLine(std::chrono::seconds(60));
    EXPECT_EQ(flood->Wait(), 0) << sent;
    EXPECT_GT(std::stoull(sent), 1000u);
    ASSERT_NE(third, nullptr);
    ExpectThirdUserAnswered(*third);
    ExpectNoRootDrops(sent, host);

    ASSERT_TRUE(WaitForVersion(u"v2"));
    EXPECT_NE(Request("zel.message.get.content", ContentRequest()).find("Offer v2 for device-42"),
              std::string::npos);
    // A few threads more for the stranger's requests, not one per request waiting.
    EXPECT_LE(threadsDuring, threadsBefore + 16);
    EXPECT_LE(TaskCount(host), threadsBefore + 16);
    // What the flood added to the telemetry outbox does not grow with the number of requests.
    EXPECT_LE(outboxBytes() - outboxBefore, uintmax_t(64 << 10))
        << "outbox grew by " << outboxBytes() - outboxBefore;
}

// A content request as heavy as the request's bounds allow: the alert id "#m0#" stands for 64
// copies of "#m1#", which stands for 16,000 characters, so the text grows to the content cap;
// then 57 placeholders of 256 characters nearly match it everywhere, until the collation's
// work budget refuses it.
std::string HeavyContentRequest() {
    const std::string quote = R"(\")";
    auto pair = [&](const std::string& placeholder, const std::string& value) {
        return "{" + quote + "placeholder" + quote + ":" + quote + placeholder + quote + "," +
               quote + "value" + quote + ":" + quote + value + quote + "}";
    };
    std::string copies;
    for (int i = 0; i < 64; ++i) {
        copies += "#m1#";
    }
    std::string pairs = pair("#m0#", copies) + "," + pair("#m1#", std::string(16000, 'x'));
    constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int i = 0; i < 57; ++i) {
        pairs += "," + pair(std::string(254, 'x') + "y" + kLetters[i], "-");
    }
    return R"({"caller":"viewer","appid":"product-app","culture":"en-US","category":"offers",)"
           R"("eventtype":"cadence","productstate":"on","productstatus":"ok",)"
           R"("alertid":"#m0#","viewertype":"Toast","contextinfo":"{)" +
           quote + "dynamiccontent" + quote + ":[" + pairs + "]}\"}";
}

TEST_F(VessoryHostedTest,
       AnotherUsersFloodOfHeavyRequestsStarvesNeitherRootsRequestsNorItsDigests) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const std::string published = Publish("v2.gz", HostedVault("v2"));
    Serve(R"("v2.gz": [ { "file": ")" + published + R"(" } ])");
    ASSERT_NE(Request("zel.message.get.content", ContentRequest()).find("Offer v1"),
              std::string::npos);
    // The heavy request is answered, without content.
    const std::string heavy = HeavyContentRequest();
    EXPECT_NE(Request("zel.message.get.content", heavy).find(R"(\"content\":\"\")"),
              std::string::npos);

    // Another user publishes heavy requests as fast as the bus takes them, for two seconds.
    const auto flood = StartFloodAsNobody("zel.message.get.content", heavy, 2000);
    // Meanwhile root's request is answered and its digest taken, and a third user is answered.
    // What the design guarantees, whatever the machine's speed: the host reading its shared
    // connection faster than the flood comes is not (the daemon drops the flood then).
    const auto third = StartThirdUsersRequest();
    ExpectRootsRequestAndDigestServed();
    const std::string sent = flood->ReadLine(std::chrono::seconds(60));
    EXPECT_EQ(flood->Wait(), 0) << sent;
    ASSERT_NE(third, nullptr);
    ExpectThirdUserAnswered(*third);
    ASSERT_TRUE(WaitForVersion(u"v2"));
    ExpectNoRootDrops(sent, HostPid());
}

TEST_F(VessoryHostedTest, AStopDuringAThrottledDownloadEndsAtOnceAndInstallsNothing) {
    auto description = HostedVault("slow");
    const std::string published =
        Publish("slow.gz", description, {.gzip = true, .padBytes = 4 << 20});
    Serve(R"("slow.gz": [ { "file": ")" + published + R"(", "rateBytesPerSec": 2000 } ])");
    Request("zel.message.digest.available", Digest("slow.gz", "slow"));
    for (int i = 0; i < 1200 && server().Requests().empty(); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(server().Requests().empty());
    std::string output;
    EXPECT_EQ(zeltest::RunProgram(kKeelbase + "/start-host", {"stop", "--root", root()}, &output),
              0)
        << output;
    // Not killed after its 30 s: the stop did not wait for the 4 MB at 2 kB/s.
    EXPECT_EQ(output.find("killed"), std::string::npos) << output;
    EXPECT_EQ(LastSync(u"product-app"), u"");
    EXPECT_TRUE(TempIsEmpty());
}

// The machine's HTTP settings are read at each download: a content server set up after the service
// started is used by the next digest. A transfer that fails (here: a server the machine does not
// trust, which never sees a request) is logged, installs nothing and leaves the vault served.
TEST_F(VessoryHostedTest, SettingsWrittenAfterTheStartAreUsedAndAFailedTransferIsLogged) {
    auto pki = sim::webservice::MakeTestPki(root() + "/pki2", {"vault.quillon"}, "Second CA");
    ASSERT_TRUE(pki.has_value());
    sim::webservice::WebServiceSimulator second(pki->serverCert, pki->serverKey,
                                                sim::webservice::Scenario{});
    const int port = second.Start();
    ASSERT_GT(port, 0);
    const std::string published = Publish("late.gz", HostedVault("late"));
    std::string error;
    auto scenario = sim::webservice::ParseScenario(
        R"({"basePath": "/vaults/", "routes": {"late.gz": [ { "file": ")" + published +
            R"(" } ]}})",
        error);
    ASSERT_TRUE(scenario.has_value()) << error;
    second.SetScenario(std::move(*scenario));
    const auto configure = [&](const std::string& ca) {
        std::ofstream out(root() + "/settings/winhttp.conf", std::ios::trunc);
        out << "ca-bundle = " << ca << "\n"
            << "connect-to = vault.quillon:443 127.0.0.1:" << port << "\n";
    };

    configure(pki_.caCert);  // the first server's CA: the second one is not trusted
    Request("zel.message.digest.available", Digest("late.gz", "late"));
    ASSERT_TRUE(
        WaitForLog("Failed to download the cache content file from "
                   "https://vault.quillon/vaults/late.gz"));
    EXPECT_TRUE(second.Requests().empty());
    EXPECT_EQ(LastSync(u"product-app"), u"");
    EXPECT_NE(Request("zel.message.get.content", ContentRequest()).find("Offer v1 for device-42"),
              std::string::npos);

    configure(pki->caCert);
    Run(ZEL_PATH_reg, {"add", "HKLM\\Software\\Quillon\\ZEL\\Cache\\product-app", "/v", "lastsync",
                       "/t", "REG_SZ", "/d", "v0", "/f"});
    Request("zel.message.digest.available", Digest("late.gz", "late"));
    ASSERT_TRUE(WaitForVersion(u"late"));
    EXPECT_EQ(second.Requests().size(), 1u);
    const std::string content = Request("zel.message.get.content", ContentRequest());
    EXPECT_NE(content.find("Offer late for device-42"), std::string::npos) << content;
    second.Stop();
}

// The service as the platform ships it: the sequencer beside the vault in one process, loaded by
// a show request. Tools of the machine read and write the registry between the vault's writes;
// what the vault records must stay recorded for them.
class VessoryBesideTheSequencerTest : public VessoryHostedTest {
protected:
    std::string OtherModules() const override {
        return "<Module name='Ordlane' binary_file='Ordlane.so' binary_path='" +
               std::filesystem::path(ZEL_PATH_Ordlane).parent_path().string() +
               "' start_type='ondemand'>"
               "<Subscription name='zel.message.show' trigger_load='true'/></Module>";
    }
    // "lastsync" and "pendingsync" of the application, as the registry tool reads them.
    std::string ToolQuery() {
        std::string output;
        zeltest::RunProgram(ZEL_PATH_reg,
                            {"query", "HKLM\\Software\\Quillon\\ZEL\\Cache\\product-app"}, &output);
        return output;
    }
};

TEST_F(VessoryBesideTheSequencerTest, TheVersionRecordedByAnInstallStaysRecorded) {
    // The sequencer is loaded (its answer to a show it cannot serve does not matter here).
    Request("zel.message.show", R"({"appid":"product-app"})");
    Run(ZEL_PATH_reg, {"add", "HKLM\\Software\\Quillon\\ZEL\\Cache\\product-app", "/v", "lastsync",
                       "/t", "REG_SZ", "/d", "v1", "/f"});
    EXPECT_NE(ToolQuery().find("v1"), std::string::npos);

    const std::string published = Publish("v2.gz", HostedVault("v2"));
    Serve(R"("v2.gz": [ { "file": ")" + published + R"(" } ])");
    Request("zel.message.digest.available", Digest("v2.gz", "v2"));
    ASSERT_TRUE(WaitForVersion(u"v2"));
    EXPECT_NE(Request("zel.message.get.content", ContentRequest()).find("Offer v2 for device-42"),
              std::string::npos);
    // Read again after other processes came and went, and after the service stopped.
    const std::string running = ToolQuery();
    EXPECT_NE(running.find("lastsync    REG_SZ    v2"), std::string::npos) << running;
    EXPECT_EQ(running.find("pendingsync"), std::string::npos) << running;
    Run(kKeelbase + "/start-host", {"stop", "--root", root()});
    const std::string stopped = ToolQuery();
    EXPECT_NE(stopped.find("lastsync    REG_SZ    v2"), std::string::npos) << stopped;
    EXPECT_EQ(LastSync(u"product-app"), u"v2");
}

// The service killed (SIGKILL) in the middle of an install, then started again: the vault in place
// is whole (the old one or the new one), the registry's version names it, and the next digest
// installs. Each case names the moment of the kill and how the test holds the install there.
struct KillCase {
    const char* name;
    // The content server sends the file this slowly, so the kill lands in the transfer.
    int rateBytesPerSec;
    // The test holds the registry's write lock: the install stops after the new file is written
    // beside the vault, before its version is recorded as pending and the file renamed.
    bool holdRegistry;
};

class VessoryHostKilledTest : public VessoryHostedTest,
                              public ::testing::WithParamInterface<KillCase> {
protected:
    // Kills the service and waits until it is gone.
    void KillHost() {
        std::ifstream file(root() + "/host/pid");
        pid_t pid = 0;
        file >> pid;
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        for (int i = 0; i < 1200 && ProcessRuns(pid); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(ProcessRuns(pid));
    }
    static bool ProcessRuns(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t state = text.rfind(')');
        return !text.empty() && state != std::string::npos && state + 2 < text.size() &&
               text[state + 2] != 'Z';
    }
    // Waits (up to 240 s) for the condition.
    static bool WaitFor(const std::function<bool()>& condition) {
        for (int i = 0; i < 4800 && !condition(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        return condition();
    }
    std::string RegistryValues() {
        std::string output;
        zeltest::RunProgram(ZEL_PATH_reg,
                            {"query", "HKLM\\Software\\Quillon\\ZEL\\Cache\\product-app"}, &output);
        return output;
    }
};

TEST_P(VessoryHostKilledTest, TheVaultInPlaceIsWholeAndTheNextDigestInstalls) {
    const KillCase& c = GetParam();
    Run(ZEL_PATH_reg, {"add", "HKLM\\Software\\Quillon\\ZEL\\Cache\\product-app", "/v", "lastsync",
                       "/t", "REG_SZ", "/d", "v1", "/f"});
    const std::string killed =
        Publish("killed.gz", HostedVault("killed"),
                {.gzip = true, .padBytes = c.rateBytesPerSec > 0 ? 1u << 22 : 0});
    const std::string next = Publish("v2.gz", HostedVault("v2"));
    const std::string throttle =
        c.rateBytesPerSec > 0 ? R"(, "rateBytesPerSec": )" + std::to_string(c.rateBytesPerSec) : "";
    Serve(R"("killed.gz": [ { "file": ")" + killed + "\"" + throttle +
          R"( } ], "v2.gz": [ { "file": ")" + next + R"(" } ])");
    const std::filesystem::path newFile = VaultPath(kApp).string() + ".new";
    sqlite3* lock = nullptr;
    if (c.holdRegistry) {
        ASSERT_EQ(sqlite3_open((root() + "/registry/registry.db").c_str(), &lock), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    Request("zel.message.digest.available", Digest("killed.gz", "killed"));
    if (c.holdRegistry) {
        EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(newFile); }));
    } else {
        EXPECT_TRUE(WaitFor([&] { return !server().Requests().empty(); }));
    }
    KillHost();
    if (lock != nullptr) {
        sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(lock);
    }
    ASSERT_FALSE(HasFatalFailure());

    StartHost();
    // The old vault is whole and served; its version is the one recorded.
    const std::string content = Request("zel.message.get.content", ContentRequest());
    EXPECT_NE(content.find("Offer v1 for device-42"), std::string::npos) << content;
    EXPECT_EQ(LastSync(u"product-app"), u"v1");
    Request("zel.message.digest.available", Digest("v2.gz", "v2"));
    ASSERT_TRUE(WaitForVersion(u"v2"));
    EXPECT_NE(Request("zel.message.get.content", ContentRequest()).find("Offer v2 for device-42"),
              std::string::npos);
    const std::string values = RegistryValues();
    EXPECT_EQ(values.find("pendingsync"), std::string::npos) << values;
    EXPECT_FALSE(std::filesystem::exists(newFile));
}

INSTANTIATE_TEST_SUITE_P(Moments, VessoryHostKilledTest,
                         ::testing::Values(KillCase{"InTheTransfer", 2000, false},
                                           KillCase{"WithTheNewFileBesideTheVault", 0, true}),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
