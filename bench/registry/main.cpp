// The registry's writes under load that users make (Google Benchmark):
//   BM_UserWrite/<keys>: one value written into a user's hive under its quota, the hive holding
//     <keys> keys (100 and 100,000): the quota check reads a running count, so both cost alike.
//   BM_RootWriteWhileUsersWrite: the machine owner's write (a value set, straight to the
//     database) while two other users write through the registry service without pause, each in
//     changes of several calls; needs root (to run the users), else it is skipped.
//   BM_RootWriteWhileUsersWriteLarge/<users>: the owner's write while <users> (20) other users
//     each write 240 KB values through the service without pause, every one its own call; the
//     median and the worst of the owner's writes are in its label (median_ms=, worst_ms=). Needs
//     root, else it is skipped.
//   BM_UserImport/<values>: a user's change of <values> values (50 and 500) through the registry
//     service, as a `reg import` makes one: the time of one change, which per value should be
//     about the same at both sizes; needs root, else it is skipped.
// Run by scripts/bench-registry, which prints the figures and a bench-result line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "registry/Database.h"
#include "registry/KeyLookup.h"
#include "registry/Service.h"
#include "support/OtherUser.h"
#include "support/RegistryService.h"
#include "windows.h"
#include "zeltool/Conventions.h"

namespace {

namespace store = win32::registry::store;

constexpr uid_t kNobody = 65534;
constexpr uid_t kThirdUser = 4242;

std::u16string Digits(int n) {
    std::u16string out;
    for (char c : std::to_string(n)) {
        out += static_cast<char16_t>(c);
    }
    return out;
}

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

// A fresh machine root open to other users, with its registry service running, for the
// benchmarks of users' calls through the service. The service is a process of its own, started
// before the benchmark forks its users.
struct ServedMachine {
    Machine machine;
    zeltest::RegistryService service;

    ServedMachine() : service(OpenToUsers(machine), ZEL_START_REGISTRY) {}
    static std::string OpenToUsers(const Machine& machine) {
        ::chmod(machine.root.c_str(), 0755);
        return machine.root;
    }
    // Null, the benchmark skipped with the reason, without root (to run the users) or when the
    // service did not start.
    static std::unique_ptr<ServedMachine> Start(benchmark::State& state) {
        if (::geteuid() != 0) {
            state.SkipWithError("needs root to run the other users");
            return nullptr;
        }
        auto served = std::make_unique<ServedMachine>();
        if (!served->service.started()) {
            state.SkipWithError("the registry service did not start");
            return nullptr;
        }
        return served;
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
// Runs `body` in a forked child as the user `uid`; the child exits when it returns (90 when the
// ids could not be dropped). The benchmark process has no thread of its own besides the main one
// when it forks (the registry service is a process of its own, started before).
template <typename Body>
pid_t StartAsUser(uid_t uid, Body body) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    if (!zeltest::BecomeUser(uid)) {
        ::_exit(90);
    }
    body();
    ::_exit(0);
}

pid_t StartWriter(uid_t uid) {
    return StartAsUser(uid, [] {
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
    });
}

void BM_RootWriteWhileUsersWrite(benchmark::State& state) {
    const std::unique_ptr<ServedMachine> served = ServedMachine::Start(state);
    if (!served) {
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

// A user that writes 240 KB values into its own hive through the service without pause, one call
// each, over four names (its hive stays within its quota), until it is killed. It writes a byte
// on `ready` after its first write: 0 when that succeeded.
pid_t StartLargeWriter(uid_t uid, int ready) {
    return StartAsUser(uid, [ready] {
        const std::vector<BYTE> data(240'000, 0x5a);
        HKEY key = nullptr;
        DWORD e = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Large", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
        for (int round = 0;; ++round) {
            const std::u16string name = u"v" + Digits(round % 4);
            e = e != 0 ? e
                       : RegSetValueExW(key, name.c_str(), 0, REG_BINARY, data.data(),
                                        static_cast<DWORD>(data.size()));
            if (round == 0) {
                const char answer = e == 0 ? 0 : 1;
                (void)!::write(ready, &answer, 1);
            }
            if (e != 0) {
                return;
            }
        }
    });
}

void BM_RootWriteWhileUsersWriteLarge(benchmark::State& state) {
    const std::unique_ptr<ServedMachine> served = ServedMachine::Start(state);
    if (!served) {
        return;
    }
    int ready[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe to the users' processes");
        return;
    }
    std::vector<pid_t> writers;
    for (int i = 0; i < state.range(0); ++i) {
        writers.push_back(StartLargeWriter(static_cast<uid_t>(5000 + i), ready[1]));
    }
    ::close(ready[1]);
    // Measured once every user writes.
    bool writing = true;
    for (size_t i = 0; i < writers.size() && writing; ++i) {
        char answer = 1;
        writing = writers[i] > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 0;
    }
    ::close(ready[0]);
    std::vector<double> ms;
    if (!writing) {
        state.SkipWithError("a user's first write failed");
    } else {
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RootWrites", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr);
        for (auto _ : state) {
            const DWORD n = static_cast<DWORD>(ms.size());
            const auto start = std::chrono::steady_clock::now();
            if (RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4) !=
                0) {
                state.SkipWithError("a write failed");
                break;
            }
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        RegCloseKey(key);
    }
    for (pid_t pid : writers) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        // A label, not counters: the CSV output takes only counters every benchmark has.
        char label[96];
        std::snprintf(label, sizeof label, "median_ms=%.1f worst_ms=%.1f", ms[(ms.size() - 1) / 2],
                      ms.back());
        state.SetLabel(label);
    }
}
BENCHMARK(BM_RootWriteWhileUsersWriteLarge)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A user's process that makes a change of `values` values in a key of its own each time the
// parent writes a byte to `go`, and answers a byte on `done` (0 when it committed); it ends when
// `go` closes. The child closes the parent's ends first: holding the write end of `go` itself,
// it would never see it close, and the parent would wait for it for ever.
pid_t StartImporter(int values, const int (&go)[2], const int (&done)[2]) {
    return StartAsUser(kNobody, [&] {
        ::close(go[1]);
        ::close(done[0]);
        char word = 0;
        for (int round = 0; ::read(go[0], &word, 1) == 1; ++round) {
            const std::u16string path = u"Software\\Import" + Digits(round);
            const DWORD e = win32::registry::RunInOneTransaction([&]() -> DWORD {
                HKEY key = nullptr;
                DWORD result = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                               KEY_ALL_ACCESS, nullptr, &key, nullptr);
                for (int i = 0; i < values && result == 0; ++i) {
                    const DWORD data = static_cast<DWORD>(i);
                    result = RegSetValueExW(key, (u"v" + Digits(i)).c_str(), 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&data), 4);
                }
                RegCloseKey(key);
                return result;
            });
            const char answer = e == 0 ? 0 : 1;
            if (::write(done[1], &answer, 1) != 1) {
                break;
            }
        }
    });
}

void BM_UserImport(benchmark::State& state) {
    const std::unique_ptr<ServedMachine> served = ServedMachine::Start(state);
    if (!served) {
        return;
    }
    // Close-on-exec: no program the benchmark starts keeps an end open.
    int go[2] = {-1, -1};
    int done[2] = {-1, -1};
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe to the user's process");
        for (int fd : {go[0], go[1], done[0], done[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return;
    }
    const pid_t importer = StartImporter(static_cast<int>(state.range(0)), go, done);
    // The read end of `go` stays open here until the end: a user's process that died early
    // then shows as the end of `done`, not as a SIGPIPE that would end the benchmark.
    ::close(done[1]);
    if (importer < 0) {
        state.SkipWithError("the user's process could not be started");  // no iteration runs
    }
    for (auto _ : state) {
        char answer = 1;
        if (::write(go[1], "x", 1) != 1 || ::read(done[0], &answer, 1) != 1 || answer != 0) {
            state.SkipWithError("a change failed");
            break;
        }
    }
    // Closing `go` ends the user's process.
    ::close(go[0]);
    ::close(go[1]);
    ::close(done[0]);
    if (importer > 0) {
        ::waitpid(importer, nullptr, 0);
    }
}
BENCHMARK(BM_UserImport)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr char kUsage[] =
    "usage: registry-bench [--benchmark_<flag>=<value>]...\n"
    "A user's registry write at 100 and 100,000 keys of its hive, the owner's write while two\n"
    "users write through the registry service, and while twenty write large values, and a\n"
    "user's change of 50 and of 500 values through it (scripts/bench-registry runs it as root).\n"
    "The --benchmark_ flags are Google Benchmark's (--benchmark_min_time, --benchmark_filter,\n"
    "...).\n"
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
