// Round trips to the hosted vault module beside bare bus round trips, over one machine's bus
// daemon: an echo peer in a second process answers a request with the payload it got, and the
// module answers "zel.message.query.cache" and "zel.message.get.content" from a vault. Batches
// of the three alternate, so a change in the machine's load affects all alike. Prints the median
// and 99th percentile of each and each module answer's ratio to the bare round trip.
//
//   ZEL_MACHINE_ROOT=<root with the bus and the hosted module> vault-query-bench [count] [app]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/FunctionTable.h"
#include "core/ReplyConvention.h"
#include "core/Stamp.h"
#include "support/ForkedProcess.h"
#include "zeltool/Conventions.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "usage: vault-query-bench [<round trips per kind>] [<application>]\n"
    "Round trips to the hosted vault module (\"zel.message.query.cache\", "
    "\"zel.message.get.content\")\n"
    "beside bare bus round trips of the same payload, over the bus of ZEL_MACHINE_ROOT, where the\n"
    "module host service runs with a vault for the application (scripts/bench-vault-query sets\n"
    "it up). Prints the median and 99th percentile of each and each answer's ratio to the bare\n"
    "round trip. Defaults: 2000 round trips, application bench-app.\n"
    "Exit code: 0 measured, 1 failed (the reason on standard error), 2 usage.\n";
constexpr zeltool::ToolSpec kTool{.name = "vault-query-bench", .usage = kUsage};

// The state the echo peer's subscription needs: its function table and the bus it opened. It is
// passed as the callback context, so each reply goes out on the connection that got the request.
struct Echo {
    const TidewireFunctionTable* table;
    TidewireHandle bus;
};

// Answers every request on "bench.vault.echo" with the payload it carried, copied into a reply
// named "bench.echoed", and returns whatever PublishReplyAndCopy returns.
uint32_t OnEcho(void* context, const TidewireMessageHeader* request, const char16_t*,
                const char16_t*, const char16_t* payload) {
    auto* echo = static_cast<Echo*>(context);
    return tidewire::PublishReplyAndCopy(echo->table, echo->bus, *request, u"bench.echoed",
                                         u"bench", payload);
}

// Runs in the forked peer. It opens its own bus connection and subscribes, then reports to the
// parent and serves requests until the parent says go. It returns 1 when either step fails.
int RunEcho(const TidewireFunctionTable* table, zeltest::ForkedProcess& self) {
    Echo echo{table, nullptr};
    // open fails on nonzero, but subscribe fails on zero.
    if (table->open(&echo.bus) != 0 ||
        table->subscribe(echo.bus, &echo, &OnEcho, u"bench.vault.echo") == 0) {
        return 1;
    }
    // Report comes only after the subscription exists. The parent waits in AwaitReport before it
    // sends anything, so no echo request can arrive unanswered.
    self.Report();
    self.WaitForGo();
    table->close(echo.bus);
    return 0;
}

// Shared by the main thread and the reply callback and guarded by `mutex`. `settled` only grows,
// one per reply, so a waiter can tell its own reply from an earlier one.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    uint64_t settled = 0;
    uint32_t status = 0;
    size_t replyLength = 0;
};

// Records the status and the payload's length in char16_t units (0 for a null payload) under the
// lock, then wakes the waiter.
uint32_t OnReply(void* context, uint64_t, const TidewireMessageHeader*, const char16_t*,
                 const char16_t*, const char16_t* payload, uint32_t status) {
    auto* waiter = static_cast<Waiter*>(context);
    {
        std::lock_guard lock(waiter->mutex);
        ++waiter->settled;
        waiter->status = status;
        waiter->replyLength = payload != nullptr ? std::char_traits<char16_t>::length(payload) : 0;
    }
    waiter->done.notify_one();
    return 0;
}

// One row of the printed table. `failed` sticks once set, and `replyLength` holds the last reply's
// length.
struct Kind {
    const char* label;
    const char16_t* name;
    std::u16string payload;
    std::vector<double> latenciesUs;
    size_t replyLength = 0;
    bool failed = false;
};

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(values.size() * fraction))];
}

// Widens byte by byte, so only ASCII text keeps its characters.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

}  // namespace

int main(int argc, char** argv) {
    if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
        return *exit;
    }
    if (argc > 3) {
        return zeltool::UsageError(kTool, "at most a count and an application");
    }
    int count = 2000;
    if (argc > 1) {
        const auto parsed =
            zeltool::ParseNumberArgument(kTool, "round trips", argv[1], 1, 10000000);
        if (parsed.usageExit) {
            return *parsed.usageExit;
        }
        // Counts below 100 are raised to 100. The batch loop also rounds up to whole batches of
        // 50: a count of 120 runs 150 round trips per kind.
        count = std::max(100, static_cast<int>(parsed.value));
    }
    const std::string app = argc > 2 ? argv[2] : "bench-app";
    const TidewireFunctionTable* table = tidewire::FunctionTable();
    zeltest::ForkedProcess peer(
        [table](zeltest::ForkedProcess& self) { return RunEcho(table, self); });
    // A zero from AwaitReport means the child never reported, so no echo subscription exists.
    if (peer.AwaitReport() == 0) {
        std::fprintf(stderr, "vault-query-bench: the echo peer did not start\n");
        return 1;
    }
    const std::u16string query =
        Wide(R"({"caller":"bench","appid":")" + app +
             R"(","culture":"en-US","category":"offers","eventtype":"cadence",)"
             R"("productstate":"active","productstatus":"ok"})");
    const std::u16string content =
        Wide(R"({"caller":"bench","appid":")" + app +
             R"(","culture":"en-US","category":"offers","eventtype":"cadence",)"
             R"("productstate":"active","productstatus":"ok","alertid":"alert-1",)"
             R"("viewertype":"toast","contextinfo":""})");
    // Each bare echo sits just before the module topic with the same payload. The ratio loop
    // relies on this order, pairing index i (bare) with i + 1 (module).
    std::vector<Kind> kinds = {
        {"bare echo (query size)", u"bench.vault.echo", query, {}, 0, false},
        {"zel.message.query.cache", u"zel.message.query.cache", query, {}, 0, false},
        {"bare echo (content size)", u"bench.vault.echo", content, {}, 0, false},
        {"zel.message.get.content", u"zel.message.get.content", content, {}, 0, false},
    };
    TidewireHandle bus = nullptr;
    int rc = 1;
    if (table->open(&bus) == 0) {
        Waiter waiter;
        uint64_t index = 0;
        // The target is read before the request goes out, and the lock is dropped while sending so
        // the callback can take it. If the reply lands before the wait, settled already meets the
        // target and the wait returns at once. A failed send records no latency; a nonzero status
        // records one but counts as a failure.
        auto roundTrip = [&](Kind& kind) {
            TidewireMessageHeader header = tidewire::HeaderTemplate();
            std::unique_lock lock(waiter.mutex);
            const uint64_t target = waiter.settled + 1;
            lock.unlock();
            const auto before = Clock::now();
            if (table->request(bus, ++index, &waiter, &OnReply, &header, kind.name, u"bench",
                               kind.payload.c_str(), 10000) != 0) {
                return false;
            }
            lock.lock();
            waiter.done.wait(lock, [&] { return waiter.settled >= target; });
            kind.latenciesUs.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - before).count());
            kind.replyLength = waiter.replyLength;
            return waiter.status == 0;
        };
        constexpr int kBatch = 50;
        // The warm-up round trips are discarded, but a failure in them stays set. That kind then
        // runs no measured batch and is reported as failed.
        for (Kind& kind : kinds) {  // warm up
            for (int i = 0; i < kBatch; ++i) {
                kind.failed |= !roundTrip(kind);
            }
            kind.latenciesUs.clear();
        }
        for (int finished = 0; finished < count; finished += kBatch) {
            for (Kind& kind : kinds) {
                // A kind stops at its first failure, while the others go on alternating.
                for (int i = 0; i < kBatch && !kind.failed; ++i) {
                    kind.failed = !roundTrip(kind);
                }
            }
        }
        std::printf("%d round trips each (alternating batches of %d), one dbus-daemon\n", count,
                    kBatch);
        std::printf("%-26s %12s %12s %14s\n", "", "median us", "p99 us", "reply chars");
        rc = 0;
        // A failed or empty kind goes to standard error and makes the exit code 1. The ratios
        // below are printed only when every kind succeeded.
        for (const Kind& kind : kinds) {
            if (kind.failed || kind.latenciesUs.empty()) {
                std::fprintf(stderr, "vault-query-bench: %s failed\n", kind.label);
                rc = 1;
                continue;
            }
            std::printf("%-26s %12.1f %12.1f %14zu\n", kind.label,
                        Percentile(kind.latenciesUs, 0.5), Percentile(kind.latenciesUs, 0.99),
                        kind.replyLength);
        }
        if (rc == 0) {
            for (size_t i = 0; i < kinds.size(); i += 2) {
                std::printf("%s / bare: median %.2f, p99 %.2f (target <= 2)\n", kinds[i + 1].label,
                            Percentile(kinds[i + 1].latenciesUs, 0.5) /
                                Percentile(kinds[i].latenciesUs, 0.5),
                            Percentile(kinds[i + 1].latenciesUs, 0.99) /
                                Percentile(kinds[i].latenciesUs, 0.99));
            }
        }
        table->close(bus);
    }
    // Reached even when this side's bus did not open, so the peer is always released from
    // WaitForGo and joined.
    peer.Go();
    peer.Join();
    return rc;
}
