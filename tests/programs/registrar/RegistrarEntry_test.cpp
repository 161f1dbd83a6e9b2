/*
 * Tests Registrar::Run from the command line through to disk. The command line takes one option:
 * /register= or -register= with a code, /unregister= or -unregister= with a code, or -? or /? for
 * help. The registry and its lock live in a data folder under the common folder, and the installer
 * hand-off runs once the last code is removed. FakeRegistrarAPI stands in for the system. It
 * reports the common folder, the secure search result, the installer folder, the signer and owner
 * checks and the installer's exit code, and it records started command lines, deletions scheduled
 * for restart, and the pending list. The FakeClock moves on at each wait, so lock waits take no
 * real time. Within a test the runs share the on-disk registry, so their order matters.
 */
#include "programs/registrar/RegistrarEntry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <zeltext.h>

#include "foundation/time/testing/FakeClock.h"
#include "programs/registrar/testing/FakeRegistrarAPI.h"
#include "support/WideText.h"
#include "support/ForkedProcess.h"
#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"
#include "support/SignedCopy.h"

namespace {

using zeltest::Utf16LE;
using zeltest::W;

using namespace std::string_literals;

class RegistrarEntryTest : public zeltest::MachineTest {
protected:
    // Only the common folder is given; the registrar creates the data folder below it.
    void SetUp() override { api_.commonFolder = W(root() + "/common"); }
    std::string data() const { return root() + "/common/Quillon/TLVKIT"; }
    std::string file() const { return data() + "/appregistry.dat"; }
    std::string lock() const { return data() + "/appregistry.lock"; }
    // Only the exit code comes back here; the reason text is checked through Registrar::Execute in
    // the failure-reason tests.
    int Run(const std::vector<std::u16string>& arguments) {
        return Registrar::Run(arguments, api_, std::make_shared<Messaging::FileIO>(), *clock_);
    }

    FakeRegistrarAPI api_;
    // Waits pass at once, moving the clock on.
    std::shared_ptr<Ambertide::testing::FakeClock> clock_ =
        Ambertide::testing::FakeClock::AdvancingOnWait();
};

TEST_F(RegistrarEntryTest, RefusesWhatIsNotOneKnownOption) {
    struct Case {
        std::vector<std::u16string> arguments;
        int exitCode;
    };
    // Both '/' and '-' start an option, and option names are case-sensitive. An option without '='
    // or with an empty code is refused. Help exits 0.
    const Case cases[] = {
        {{}, 1},
        {{u"/register=A", u"/register=B"}, 1},
        {{u"register=A"}, 1},
        {{u"/Register=A"}, 1},
        {{u"/register"}, 1},
        {{u"/register="}, 1},
        {{u"/other=A"}, 1},
        {{u"-?"}, 0},
        {{u"/?"}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.arguments), c.exitCode) << c.arguments.size();
    }
    // Neither a refused run nor a help run creates the registry or starts the installer.
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(api_.started.empty());
}

TEST_F(RegistrarEntryTest, EndsWithoutSecureSearchOrADataFolder) {
    api_.secureSearch = false;
    EXPECT_EQ(Run({u"/register=A"}), 1);
    // Even -? exits 1 when secure search fails, so that check comes before the arguments are
    // looked at.
    EXPECT_EQ(Run({u"-?"}), 1);
    api_.secureSearch = true;
    api_.folderResult = E_FAIL;
    EXPECT_EQ(Run({u"/register=A"}), 1);
    EXPECT_EQ(Run({u"/unregister=A"}), 1);
    // When the folder lookup fails, nothing is created under the fixture root.
    EXPECT_FALSE(std::filesystem::exists(root() + "/common"));
}

TEST_F(RegistrarEntryTest, RegistersCodesOnceEachWholeAfterTheFirstEquals) {
    EXPECT_EQ(Run({u"/register=b"}), 0);
    // The code is everything after the first '=', so this registers "a=b".
    EXPECT_EQ(Run({u"-register=a=b"}), 0);
    const std::string before = zeltest::ReadWholeFile(file());
    // Registering a code twice, or unregistering one that is not there, exits 1 and leaves the
    // file byte for byte as before.
    EXPECT_EQ(Run({u"/register=b"}), 1);
    EXPECT_EQ(zeltest::ReadWholeFile(file()), before);
    EXPECT_EQ(before, Utf16LE(u"{\"registry\":[{\"appcode\":\"a=b\"},{\"appcode\":\"b\"}]}"));
    EXPECT_EQ(Run({u"/unregister=c"}), 1);
    EXPECT_EQ(zeltest::ReadWholeFile(file()), before);
    EXPECT_EQ(Run({u"/unregister=b"}), 0);
    // Removing b still leaves a, so no hand-off happens.
    EXPECT_TRUE(api_.started.empty());
}

TEST_F(RegistrarEntryTest, TheLastCodeOutRunsTheInstallerAndSchedulesTheLeftovers) {
    ASSERT_EQ(Run({u"/register=A"}), 0);
    EXPECT_EQ(Run({u"/unregister=A"}), 0);
    // Removing the only code writes "{}" and starts the uninstall with the 64-bit inf from the
    // data folder. It then schedules four restart deletions in this order: a kit file, the
    // registry, the lock, and the data folder.
    EXPECT_EQ(zeltest::ReadWholeFile(file()), Utf16LE(u"{}"));
    ASSERT_EQ(api_.started.size(), 1u);
    EXPECT_EQ(api_.started[0],
              u"\"/opt/installer/QnInst\" /uninstall \"" + W(data()) + u"/tlvkit64.inf\"");
    const std::vector<std::u16string> deletions = {u"/opt/kit/TolvaneReg", W(file()),
                                                   W(data() + "/appregistry.lock"), W(data())};
    EXPECT_EQ(api_.deletedAtRestart, deletions);
}

TEST_F(RegistrarEntryTest, WithoutARegistryUnregisterHandsOffAtOnce) {
    // On the Win32 platform, and with no registry at all, the hand-off starts at once with
    // tlvkit.inf instead of tlvkit64.inf.
    api_.platform = Ambertide::internal::kPlatformWin32;
    EXPECT_EQ(Run({u"/unregister=A"}), 0);
    ASSERT_EQ(api_.started.size(), 1u);
    EXPECT_NE(api_.started[0].find(u"/tlvkit.inf\""), std::u16string::npos);
    EXPECT_EQ(api_.deletedAtRestart.size(), 4u);
}

TEST_F(RegistrarEntryTest, AFailedHandOffSchedulesNothing) {
    struct Case {
        const char* what;
        void (*arrange)(FakeRegistrarAPI&);
        size_t started;
    };
    // started is 1 when the installer ran and then failed, and 0 when a check refused it before it
    // started. Exit code 3011 fails while 3010, 1641 and 0 succeed in the next test, so only those
    // exit codes count as a finished hand-off.
    const Case cases[] = {
        {"installer ends with 3", [](FakeRegistrarAPI& a) { a.exitCode = 3; }, 1},
        {"installer ends with 3011", [](FakeRegistrarAPI& a) { a.exitCode = 3011; }, 1},
        {"installer not trusted", [](FakeRegistrarAPI& a) { a.trusted = ERROR_ACCESS_DENIED; }, 0},
        {"installer writable by others", [](FakeRegistrarAPI& a) { a.ownerProtected = false; }, 0},
        {"installer does not start", [](FakeRegistrarAPI& a) { a.startSucceeds = false; }, 0},
        {"no install folder",
         [](FakeRegistrarAPI& a) { a.installDirResult = ERROR_FILE_NOT_FOUND; }, 0},
    };
    for (const Case& c : cases) {
        FakeRegistrarAPI api;
        api.commonFolder = W(root() + "/common");
        c.arrange(api);
        EXPECT_EQ(
            Registrar::Run({u"/unregister=A"}, api, std::make_shared<Messaging::FileIO>(), *clock_),
            1)
            << c.what;
        EXPECT_EQ(api.started.size(), c.started) << c.what;
        EXPECT_TRUE(api.deletedAtRestart.empty()) << c.what;
    }
}

// Each row is a sequence of unregisters after one code was registered: the installer's exit
// code for each run, and the exit codes and installer runs that follow. The hand-off runs again
// only after one that failed; the leftovers are scheduled once.
TEST_F(RegistrarEntryTest, TheHandOffRunsUntilItSucceedsAndThenNoMore) {
    struct Step {
        const char16_t* argument;
        DWORD installerExit;
        int exitCode;
        size_t runs;  // installer runs so far
    };
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"3010: done, a restart is required",
         {{u"/unregister=A", 3010, 0, 1},
          {u"/unregister=A", 0, 1, 1},
          {u"/unregister=B", 0, 1, 1}}},
        {"1641: done, a restart was started",
         {{u"/unregister=A", 1641, 0, 1}, {u"/unregister=A", 0, 1, 1}}},
        {"0", {{u"/unregister=A", 0, 0, 1}, {u"/unregister=A", 0, 1, 1}}},
        {"a failed hand-off, a retry that succeeds, then no more",
         {{u"/unregister=A", 3, 1, 1},
          {u"/unregister=A", 0, 0, 2},
          {u"/unregister=A", 0, 1, 2},
          {u"/unregister=other", 0, 1, 2}}},
        {"a retry by any code", {{u"/unregister=A", 1603, 1, 1}, {u"/unregister=Z", 3010, 0, 2}}},
        {"no code given",
         {{u"/unregister=", 0, 1, 0},
          {u"/unregister", 0, 1, 0},
          {u"/unregister=A", 3, 1, 1},
          {u"/unregister=", 0, 1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case clears the common folder and the fake, so no hand-off state carries over.
        // Every case begins with A registered.
        std::filesystem::remove_all(root() + "/common");
        api_ = FakeRegistrarAPI();
        api_.commonFolder = W(root() + "/common");
        ASSERT_EQ(Run({u"/register=A"}), 0);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(zel::text::ToUtf8(step.argument, zel::text::Invalid::Replace).value());
            api_.exitCode = step.installerExit;
            EXPECT_EQ(Run({step.argument}), step.exitCode);
            EXPECT_EQ(api_.started.size(), step.runs);
            // Nothing is scheduled before a hand-off succeeds, and then each leftover once.
            const bool handedOff = std::any_of(c.steps.data(), &step + 1,
                                               [](const Step& s) { return s.exitCode == 0; });
            EXPECT_EQ(api_.deletedAtRestart.size(), handedOff ? 4u : 0u);
        }
        // Whatever the steps did, a registry still on disk is an empty object.
        if (std::filesystem::exists(file())) {
            EXPECT_EQ(zeltest::ReadWholeFile(file()), Utf16LE(u"{}"));
        }
    }
}

// A code registered and unregistered again before the restart hands off again (the last code
// out), but the leftovers' deletions, pending already, are not recorded twice.
TEST_F(RegistrarEntryTest, ADeletionPendingAlreadyIsNotScheduledAgain) {
    ASSERT_EQ(Run({u"/register=A"}), 0);
    ASSERT_EQ(Run({u"/unregister=A"}), 0);
    ASSERT_EQ(api_.deletedAtRestart.size(), 4u);
    ASSERT_EQ(Run({u"/register=B"}), 0);
    EXPECT_EQ(Run({u"/unregister=B"}), 0);
    // The second hand-off runs the installer again, but all four deletions are already pending, so
    // none is recorded again.
    EXPECT_EQ(api_.started.size(), 2u);
    EXPECT_EQ(api_.deletedAtRestart.size(), 4u);
    // Only the ones missing from the list are added.
    api_.pending =
        u"\\??\\"s + W(file()) + u"\0\0\\??\\/elsewhere\0\0\\??\\"s + W(data()) + u"\0\0"s;
    api_.deletedAtRestart.clear();
    ASSERT_EQ(Run({u"/register=C"}), 0);
    EXPECT_EQ(Run({u"/unregister=C"}), 0);
    const std::vector<std::u16string> added = {u"/opt/kit/TolvaneReg", W(lock())};
    EXPECT_EQ(api_.deletedAtRestart, added);
}

// An empty registry whose hand-off cannot be told (the pending list unreadable) is refused
// rather than uninstalling again.
TEST_F(RegistrarEntryTest, AnUnreadablePendingListRefusesARetry) {
    ASSERT_EQ(Run({u"/register=A"}), 0);
    api_.exitCode = 3;
    // A failed hand-off leaves the registry empty, so the next unregister is a retry. A retry
    // needs the pending list to tell whether a hand-off already succeeded. With the list
    // unreadable, the run exits 1 and the installer is not started a second time.
    ASSERT_EQ(Run({u"/unregister=A"}), 1);
    api_.pendingResult = ERROR_ACCESS_DENIED;
    api_.exitCode = 0;
    EXPECT_EQ(Run({u"/unregister=A"}), 1);
    EXPECT_EQ(api_.started.size(), 1u);
}

TEST(PendingDeletionTest, OnlyADeletionOfThatPathCounts) {
    const std::u16string path = u"/kit/appregistry.dat";
    const struct {
        std::u16string list;
        bool pending;
    } cases[] = {
        {u""s, false},
        {u"\0"s, false},
        {u"\\??\\/kit/appregistry.dat\0\0\0"s, true},
        // A move of the path is no deletion; a deletion in a later pair is.
        {u"\\??\\/kit/appregistry.dat\0\\??\\/x\0\\??\\/kit/appregistry.dat\0\0\0"s, true},
        {u"\\??\\/kit/appregistry.dat\0\\??\\/x\0\0"s, false},
        // A target that names the path is not its deletion; nor is a longer or shorter path.
        {u"\\??\\/y\0\\??\\/kit/appregistry.dat\0\0"s, false},
        {u"\\??\\/kit/appregistry.dat2\0\0\0"s, false},
        {u"\\??\\/kit/appregistry.da\0\0\0"s, false},
        // Without the "\??\" prefix, or an unterminated last pair.
        {u"/kit/appregistry.dat\0\0\0"s, false},
        {u"\\??\\/kit/appregistry.dat"s, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Registrar::IsDeletionPending(c.list, path), c.pending)
            << zel::text::ToUtf8(c.list, zel::text::Invalid::Replace).value();
    }
}

TEST_F(RegistrarEntryTest, FoldersAndFilesGetTheirModesWhateverTheUmask) {
    // With the umask at 0, every mode seen comes from the registrar's own choices. The umask is
    // put back before the ASSERT so that a failure cannot leave it at 0 for later tests.
    const mode_t umask = ::umask(0);
    const int registered = Run({u"/register=A"});
    ::umask(umask);
    ASSERT_EQ(registered, 0);
    const struct {
        std::string path;
        mode_t mode;
    } expected[] = {
        {root() + "/common/Quillon", 0755}, {data(), 0755}, {file(), 0644}, {lock(), 0600}};
    for (const auto& e : expected) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
        EXPECT_EQ(st.st_uid, ::geteuid()) << e.path;
    }
}

// Folders an earlier version made open to all (mode 0777) are made no looser than new ones.
TEST_F(RegistrarEntryTest, LooseFoldersOfAnEarlierVersionAreTightened) {
    const mode_t umask = ::umask(0);
    // Both folders start with every permission bit set, and the run brings them down to 0755.
    std::filesystem::create_directories(data());
    for (const std::string& folder : {root() + "/common/Quillon", data()}) {
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0) << folder;
    }
    const int registered = Run({u"/register=A"});
    ::umask(umask);
    ASSERT_EQ(registered, 0);
    for (const std::string& folder : {root() + "/common/Quillon", data()}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }
}

TEST_F(RegistrarEntryTest, ALinkAtTheTemporaryNameIsNeverWrittenThrough) {
    ASSERT_EQ(Run({u"/register=A"}), 0);
    const std::string victim = root() + "/victim";
    zeltest::WriteWholeFile(victim, "another file");
    // symlink_status at the end checks the name itself, not the link's target, so it proves that
    // nothing at all is left at the temporary name.
    ASSERT_EQ(::symlink(victim.c_str(), (file() + ".tmp").c_str()), 0);
    EXPECT_EQ(Run({u"/register=B"}), 0);
    EXPECT_EQ(zeltest::ReadWholeFile(victim), "another file");
    EXPECT_EQ(zeltest::ReadWholeFile(file()),
              Utf16LE(u"{\"registry\":[{\"appcode\":\"A\"},{\"appcode\":\"B\"}]}"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file() + ".tmp")));
}

// Another registrar holding the lock is waited for, on the clock, at most the bound.
TEST_F(RegistrarEntryTest, AHeldLockIsWaitedForAtMostTheBound) {
    ASSERT_EQ(Run({u"/register=A"}), 0);
    const std::string before = zeltest::ReadWholeFile(file());
    // flock locks belong to the open file description, so this separate open() conflicts with the
    // registrar's own open of the lock even within the same process.
    int held = ::open(lock().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const ULONGLONG start = clock_->TickCount();
    EXPECT_EQ(Run({u"/register=B"}), 1);
    const ULONGLONG waited = clock_->TickCount() - start;
    // The fake clock counts the waits. The run gives up at the bound or after at most one more
    // retry interval, and exits 1 with the registry unchanged.
    EXPECT_GE(waited, Registrar::kLockWaitMilliseconds);
    EXPECT_LE(waited, Registrar::kLockWaitMilliseconds + Registrar::kLockRetryMilliseconds);
    EXPECT_EQ(zeltest::ReadWholeFile(file()), before);

    // Let go while the next one waits: that one goes on.
    clock_->onWait = [&](const Ambertide::testing::FakeClock::Wait&) {
        if (held >= 0) {
            ::close(held);
            held = -1;
        }
    };
    EXPECT_EQ(Run({u"/register=B"}), 0);
    EXPECT_LT(clock_->TickCount() - start - waited, Registrar::kLockWaitMilliseconds);
    EXPECT_EQ(held, -1);
}

// A lock file that others could open (as an earlier version made it) is replaced by one of
// root's alone: a user holding the old one holds nothing.
TEST_F(RegistrarEntryTest, AUserHoldingAnOpenLockFileDoesNotStallTheRegistrar) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    ASSERT_EQ(Run({u"/register=A"}), 0);
    ASSERT_EQ(::unlink(lock().c_str()), 0);
    zeltest::WriteWholeFile(lock(), "");
    ASSERT_EQ(::chmod(lock().c_str(), 0644), 0);
    // The root folder is opened up to 0755 so that the child, running as nobody, can reach the
    // 0644 lock file.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    const std::string path = lock();
    zeltest::ForkedProcess user([&](zeltest::ForkedProcess& self) {
        if (!zeltest::BecomeNobody()) {
            return 90;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            return 1;
        }
        self.Report();
        self.WaitForGo();
        return 0;
    });
    // The registrar runs only after the child has reported, that is, once it holds its lock on the
    // old file.
    ASSERT_EQ(user.AwaitReport(), 'r');
    const ULONGLONG start = clock_->TickCount();
    EXPECT_EQ(Run({u"/register=B"}), 0);
    // The registrar replaces the lock file instead of waiting on the child's lock. The new file is
    // 0600 and owned by root, so nobody cannot open it.
    EXPECT_EQ(clock_->TickCount(), start);  // not waited for at all
    struct stat st {};
    ASSERT_EQ(::lstat(lock().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    // The new one is out of the user's reach.
    EXPECT_EQ(
        zeltest::RunAsNobody(root(), [&] { return ::open(path.c_str(), O_RDONLY) < 0 ? 0 : 1; }),
        0);
    user.Go();
    EXPECT_EQ(user.Join(), 0);
}

TEST_F(RegistrarEntryTest, AnUnreadableRegistryIsRefusedAndLeftAlone) {
    // The four registries are UTF-8 text, truncated UTF-16, entries keyed "code", and a valid
    // document followed by a NUL and a second document. Each one makes both register and
    // unregister exit 1, leaves the bytes untouched, and never starts the installer.
    for (const std::string& bytes : std::vector<std::string>{
             std::string("{\"registry\":[{\"appcode\":\"A\"}]}"), Utf16LE(u"{\"registry\":"),
             Utf16LE(u"{\"registry\":[{\"code\":\"A\"}]}"),
             // A NUL after a valid document: the codes after it are not dropped by a rewrite.
             Utf16LE(u"{\"registry\":[{\"appcode\":\"A\"}]}" + std::u16string(1, u'\0') +
                     u"{\"registry\":[{\"appcode\":\"B\"}]}")}) {
        zeltest::WriteWholeFile(file(), bytes);
        EXPECT_EQ(Run({u"/register=B"}), 1);
        EXPECT_EQ(Run({u"/unregister=A"}), 1);
        EXPECT_EQ(zeltest::ReadWholeFile(file()), bytes);
    }
    EXPECT_TRUE(api_.started.empty());
}

}  // namespace
