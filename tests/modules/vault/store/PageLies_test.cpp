// Vault files whose pages lie (rewritten page by page and encrypted again): b-trees whose
// interior pages point every child at the next page, roots that loop to themselves, in the
// statistics tables, the vault's tables and the schema's own pages, in both formats. Each open
// of such a file as the update opens it ends within a second of processor time, refused before
// a row of it is read, with no connection left (no descriptor on a deleted file) and, for the
// older format, before the migration wrote anything. A sound file of the older format is
// migrated within the room it is given and refused, changing nothing, past it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "VaultFixture.h"
#include "VaultSchemas.h"
#include "modules/vault/store/PageCheck.h"
#include "modules/vault/store/SqLiteDatabase.h"
#include "modules/vault/store/VaultSchema.h"
#include "support/ForkedProcess.h"
#include "support/vaultpages/VaultPages.h"

namespace {

using vaulttest::StandardVault;

// Under the sanitizers the library's callers run many times slower (each key derivation takes
// seconds): the processor-time bound of one open is held in the optimised build, a liveness
// bound in both, and the sanitizers open one file of each outcome and format.
using vaulttest::kSanitized;
constexpr long kMaxOpenCpuMicroseconds = kSanitized ? 20'000'000 : 1'000'000;
constexpr long kMaxLiveCpuMicroseconds = 6 * kMaxOpenCpuMicroseconds;

using vaulttest::DeletedFilesOpen;
using vaulttest::ThreadCpuMicroseconds;

const std::string kSamples = vaulttest::SamplesOfAnIndex();

// What an update's open of a file did in a process of its own (so an open that never ends is
// killed, not waited for): its answer, the processor time it took, the descriptors it left on
// deleted files and whether it asked for the migration's room.
struct OpenOutcome {
    DWORD result = 0xFFFFFFFF;
    long cpuMicroseconds = -1;
    std::string deletedFilesOpen = "<not read>";
    bool roomAsked = false;
    bool ended = false;
};

// The processor time the process has taken, from the kernel's accounting (-1 once it is gone).
long ProcessCpuMicroseconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // After the command's closing parenthesis: the state (field 3), …, utime (14), stime (15).
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    long ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) {
            ticks += std::strtol(field.c_str(), nullptr, 10);
        }
    }
    return ticks * (1000000L / ::sysconf(_SC_CLK_TCK));
}

OpenOutcome OpenInChild(const std::string& path, ULONGLONG room) {
    int pipe[2] = {-1, -1};
    if (::pipe(pipe) != 0) {
        return {};
    }
    zeltest::ForkedProcess child([&](zeltest::ForkedProcess&) {
        bool asked = false;
        long values[3] = {};
        {
            VessoryDatabase db;
            db.SetMigrationRoom([&] {
                asked = true;
                return room;
            });
            const long start = ThreadCpuMicroseconds();
            values[0] = static_cast<long>(db.OpenReadWrite(path.c_str()));
            values[1] = ThreadCpuMicroseconds() - start;
            if (values[0] == 0) {
                db.Close();
            }
        }
        values[2] = asked ? 1 : 0;
        const std::string open = DeletedFilesOpen();
        return ::write(pipe[1], values, sizeof values) == sizeof values &&
                       ::write(pipe[1], open.data(), open.size()) ==
                           static_cast<ssize_t>(open.size())
                   ? 0
                   : 1;
    });
    ::close(pipe[1]);
    OpenOutcome outcome;
    // A liveness bound on the child's processor time, far past the bound of one open, so an open
    // that never ends fails here whatever the machine's load.
    while (!child.Poll() && ProcessCpuMicroseconds(child.pid()) < kMaxLiveCpuMicroseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!child.Poll()) {
        child.Kill();
        child.Join();
        ::close(pipe[0]);
        return outcome;
    }
    long values[3] = {};
    if (::read(pipe[0], values, sizeof values) == sizeof values) {
        // The child has ended: the rest of what it wrote is in the pipe.
        std::string open;
        char chunk[512];
        for (ssize_t got; (got = ::read(pipe[0], chunk, sizeof chunk)) > 0;) {
            open.append(chunk, static_cast<size_t>(got));
        }
        outcome = {static_cast<DWORD>(values[0]), values[1], open, values[2] != 0, true};
    }
    ::close(pipe[0]);
    EXPECT_EQ(child.Join(), 0);
    return outcome;
}

class PageLiesTest : public vaulttest::VaultTest {
protected:
    // Makes the vault with the options, rewrites its pages and encrypts them again; its path.
    std::string MakeLying(const std::string& name, const vaultfile::Options& options,
                          const std::function<void(vaultpages::VaultPages&)>& lie) {
        const std::string path = Make(name, StandardVault(), options);
        std::string error;
        auto pages = vaultpages::VaultPages::Read(path, options.format, error);
        EXPECT_TRUE(pages.has_value()) << error;
        if (pages) {
            lie(*pages);
            EXPECT_TRUE(pages->Write(path, error)) << error;
        }
        return path;
    }
};

struct LieCase {
    const char* name;
    int format;
    std::string sql;
    std::function<void(vaultpages::VaultPages&)> lie;
    bool sanitized = false;  // opened under the sanitizers too
};

TEST_F(PageLiesTest, AFileWhosePagesLieIsRefusedWithinASecondAndLeavesNothingOpen) {
    const auto chain = [](const char* table, int levels) {
        return [=](vaultpages::VaultPages& pages) { pages.ChainLevels(table, levels); };
    };
    const auto loop = [](const char* table) {
        return [=](vaultpages::VaultPages& pages) { pages.LoopRoot(table); };
    };
    const std::vector<LieCase> cases = {
        {"sqlite_stat4 of 24 rows under six levels pointing at the next page", 4, kSamples,
         chain("sqlite_stat4", 6), true},
        {"sqlite_stat1 under six levels pointing at the next page", 4,
         vaulttest::StatisticsRows(14), chain("sqlite_stat1", 6)},
        {"older format: Content under three levels pointing at the next page", 3, "",
         chain("Content", 3), true},
        {"the index of Content under six levels", 4, kSamples, chain("ContentKey", 6)},
        {"Content's root a child of itself", 4, "", loop("Content")},
        {"older format: the schema's own root a child of itself", 3, "", loop("sqlite_schema"),
         true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const LieCase& lying = cases[i];
        if (kSanitized && !lying.sanitized) {
            continue;
        }
        SCOPED_TRACE(lying.name);
        const std::string path =
            MakeLying("lie" + std::to_string(i) + ".db",
                      {.format = lying.format, .extraSql = lying.sql}, lying.lie);
        const std::string bytes = vaulttest::ReadBytes(path);
        const OpenOutcome outcome = OpenInChild(path, 1ull << 30);
        ASSERT_TRUE(outcome.ended) << "the open did not end";
        EXPECT_TRUE(outcome.result == vault::kErrorPagesUnsound ||
                    outcome.result == vault::kErrorSchemaRefused ||
                    outcome.result == vault::kErrorStatement)
            << outcome.result;
        EXPECT_LT(outcome.cpuMicroseconds, kMaxOpenCpuMicroseconds);
        EXPECT_EQ(outcome.deletedFilesOpen, "");
        EXPECT_FALSE(outcome.roomAsked);
        EXPECT_TRUE(vaulttest::ReadBytes(path) == bytes) << "the file changed";
        EXPECT_FALSE(std::filesystem::exists(path + "-migrated"));
    }
}

// The lie of the statistics, as the update meets it: refused for its pages, the cause naming
// what the page check found.
TEST_F(PageLiesTest, ThePageCheckNamesWhatItFound) {
    const std::string path =
        MakeLying("stat4.db", {.extraSql = kSamples},
                  [](vaultpages::VaultPages& pages) { pages.ChainLevels("sqlite_stat4", 6); });
    VessoryDatabase db;
    EXPECT_EQ(db.OpenReadWrite(path.c_str()), vault::kErrorPagesUnsound);
    EXPECT_NE(db.RefusalCause().find("its pages are not sound"), std::string::npos)
        << db.RefusalCause();
    EXPECT_EQ(db.Handle(), nullptr);
    // The installed vault's open (its pages were shown sound when it was downloaded) reads the
    // statistics stepping through them, so the lie still ends there at the bound of rows.
    EXPECT_NE(db.OpenReadOnly(path.c_str()), 0u);
    EXPECT_EQ(db.Handle(), nullptr);
}

// A sound file of the older format is copied within the room it is given: with room, it is the
// current format afterwards and opens read-only; with too little, the open answers 112, the file
// is as it was, and no copy and no descriptor is left.
TEST_F(PageLiesTest, TheMigrationWritesWithinItsRoom) {
    const vaultfile::Options old = {.padBytes = 256 * 1024, .format = 3};
    const std::string small = Make("small-room.db", StandardVault(), old);
    const std::string bytes = vaulttest::ReadBytes(small);
    const OpenOutcome refused = OpenInChild(small, 64 * 1024);
    ASSERT_TRUE(refused.ended);
    EXPECT_EQ(refused.result, static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_TRUE(refused.roomAsked);
    EXPECT_EQ(refused.deletedFilesOpen, "");
    EXPECT_TRUE(vaulttest::ReadBytes(small) == bytes) << "the file changed";
    EXPECT_FALSE(std::filesystem::exists(small + "-migrated"));

    const OpenOutcome migrated = OpenInChild(small, 4ull << 20);
    ASSERT_TRUE(migrated.ended);
    EXPECT_EQ(migrated.result, 0u);
    EXPECT_EQ(migrated.deletedFilesOpen, "");
    EXPECT_FALSE(std::filesystem::exists(small + "-migrated"));
    EXPECT_EQ(vaulttest::ServedVersionOf(small), "v1");
}

// The interrupt ends a statement that asks no progress question, from another thread.
TEST_F(PageLiesTest, AnInterruptEndsARunningStatementFromAnotherThread) {
    const std::string path = Make("plain.db", StandardVault());
    VessoryDatabase db;
    ASSERT_EQ(db.OpenReadWrite(path.c_str()), 0u);
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done.load()) {
            db.Interrupt();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Without an end of its own: only the interrupt stops it.
    const DWORD result = db.Exec(
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c;");
    done = true;
    interrupter.join();
    EXPECT_EQ(result, vault::kErrorStatement);
}

}  // namespace
