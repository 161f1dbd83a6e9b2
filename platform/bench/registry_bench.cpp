// The registry's writes under load that users make (Google Benchmark):
//   BM_UserWrite/<keys>: one value written into a user's hive under its quota, the hive holding
//     <keys> keys (100 and 100,000): the quota check reads a running count, so both cost alike.
//   BM_RootWriteWhileUsersWrite: the machine owner's write (a value set, straight to the
//     database) while two other users write through the registry service without pause, each in
//     changes of several calls; needs root (to run the users), else it is skipped.
// Run by scripts/bench-registry, which prints the figures and a bench-result line.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "registry/Database.h"
#include "registry/KeyStore.h"
#include "registry/Service.h"
#include "support/OtherUser.h"
#include "support/RegistryService.h"
#include "windows.h"
#include "zeltool/Conventions.h"

namespace {

namespace store = win32::registry::store;

constexpr uid_t kNobody = 65534;
constexpr uid_t kThirdUser = 4242;

// A fresh machine root for one benchmark, removed at its end.
struct Machine {
    std::string root;
    Machine() {
        char folder[] = "/tmp/zel-bench-registry-XXXXXX";
        root = ::mkdtemp(folder);
        ::setenv("ZEL_MACHINE_ROOT", root.c_str(), 1);
    }
    ~Machine() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// Fills a user hive with `keys` keys below Software\Many, stored directly.
bool FillHive(int keys) {
    HKEY many = nullptr;
    {
        win32::registry::ScopedRegistryCaller user(kNobody, kNobody);
        if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Many", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &many, nullptr) != 0) {
            return false;
        }
        RegCloseKey(many);
    }
    auto db = win32::registry::Database::ForThisThread();
    auto hive = store::FindChild(*db.value, win32::registry::kUsersRootId, "S-1-22-1-65534");
    auto software = store::FindChild(*db.value, hive.value, "software");
    auto parent = store::FindChild(*db.value, software.value, "many");
    if (!parent.ok()) {
        return false;
    }
    win32::registry::Statement fill(
        *db.value,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2)"
        " INSERT INTO keys(parent, name, lname, sd)"
        " SELECT ?1, 'k' || i, 'k' || i, (SELECT sd FROM keys WHERE id = ?1) FROM n");
    fill.Bind(1, parent.value).Bind(2, keys);
    return db.value->Write([&] { return fill.Step() == SQLITE_DONE ? 0u : 1u; }) == 0;
}

// Writes one value of `parent`\`path`, once per iteration; the key is made first.
void MeasureWrites(benchmark::State& state, HKEY parent, const char16_t* path) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0) {
        state.SkipWithError("the key could not be made");
        return;
    }
    DWORD n = 0;
    // The first write under a quota counts a hive that keeps no count yet: it is not measured.
    RegSetValueExW(key, u"first", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4);
    for (auto _ : state) {
        ++n;
        if (RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4) != 0) {
            state.SkipWithError("a write failed");
            break;
        }
    }
    RegCloseKey(key);
}

void BM_UserWrite(benchmark::State& state) {
    Machine machine;
    if (!FillHive(static_cast<int>(state.range(0)))) {
        state.SkipWithError("the hive could not be filled");
        return;
    }
    win32::registry::ScopedRegistryCaller user(kNobody, kNobody, 64ull << 20);
    MeasureWrites(state, HKEY_CURRENT_USER, u"Software\\Many\\k1");
}
BENCHMARK(BM_UserWrite)->Arg(100)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// A user that writes through the service without pause: changes of five calls, back to back,
// until it is killed.
pid_t StartWriter(uid_t uid) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    if (!zeltest::BecomeUser(uid)) {
        ::_exit(90);
    }
    for (DWORD round = 0;; ++round) {
        (void)win32::registry::RunInOneTransaction([round]() -> DWORD {
            HKEY key = nullptr;
            DWORD e = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Busy", 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr);
            for (const char16_t* name : {u"a", u"b", u"c", u"d"}) {
                e = e != 0 ? e
                           : RegSetValueExW(key, name, 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&round), 4);
            }
            RegCloseKey(key);
            return e;
        });
    }
}

void BM_RootWriteWhileUsersWrite(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root to run the other users");
        return;
    }
    Machine machine;
    ::chmod(machine.root.c_str(), 0755);
    zeltest::RegistryService service(machine.root, ZEL_START_REGISTRY);
    if (!service.started()) {
        state.SkipWithError("the registry service did not start");
        return;
    }
    const std::vector<pid_t> writers = {StartWriter(kNobody), StartWriter(kThirdUser)};
    MeasureWrites(state, HKEY_LOCAL_MACHINE, u"Software\\RootWrites");
    for (pid_t pid : writers) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(BM_RootWriteWhileUsersWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr char kUsage[] =
    "usage: registry-bench [--benchmark_<flag>=<value>]...\n"
    "A user's registry write at 100 and 100,000 keys of its hive, and the owner's write while two\n"
    "users write through the registry service (scripts/bench-registry runs it as root). The\n"
    "--benchmark_ flags are Google Benchmark's (--benchmark_min_time, --benchmark_filter, ...).\n"
    "Exit code: 0 measured, 1 failed, 2 usage.\n";
constexpr zeltool::ToolSpec kTool{
    .name = "registry-bench", .usage = kUsage, .syntax = zeltool::Syntax::Program};

}  // namespace

int main(int argc, char** argv) {
    if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
        return *exit;
    }
    for (int i = 1; i < argc; ++i) {
        if (!std::string(argv[i]).starts_with("--benchmark_")) {
            return zeltool::UsageError(kTool, "unknown option " + zeltool::Shortened(argv[i]));
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
