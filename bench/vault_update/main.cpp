// Vault update throughput beside the plain tools: in one fresh machine, a padded gzip vault is
// served by the content server; runs alternate between `curl | gunzip > file` and whole updates
// (download, unpack, rules, checks, replace). Prints the median MB/s of each and their ratio.
//   vault-update-bench [pad MB] [runs]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <windows.h>
#include <zelmachine.h>

#include "VaultFile.h"
#include "foundation/HelperFunctions.h"
#include "foundation/registry/QnRegAPI.h"
#include "foundation/time/testing/FakeClock.h"
#include "platformclient/testing/ContextMarlClient.h"
#include "modules/vault/store/MessageHiveRegistry.h"
#include "modules/vault/store/VessoryFacad.h"
#include "modules/vault/update/ZelCacheManager.h"
#include "webservice/simulator/Scenario.h"
#include "webservice/simulator/TestPki.h"
#include "webservice/simulator/WebServiceSimulator.h"
#include "zeltool/Conventions.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] =
    "usage: vault-update-bench [<pad MB>] [<runs>]\n"
    "In a fresh machine, a vault padded to the given size is served gzipped by the content\n"
    "server over HTTPS on loopback; runs alternate between `curl | gunzip > file` and whole\n"
    "updates (download, unpack, rules, checks, replace). Prints the median MB/s of each and their\n"
    "ratio. Defaults: 50 MB, 5 runs.\n"
    "Exit code: 0 measured, 1 failed (the reason on standard error), 2 usage.\n";
constexpr zeltool::ToolSpec kTool{.name = "vault-update-bench", .usage = kUsage};

// Drops both analytics events the update reports, so no analytics work is timed.
class NoAnalytics : public AnalyticsWrapper {
public:
    void LogVessoryUpdated(const Text&, const Text&, const Text&) override {}
    void LogMarlFailed(const Text&, const Text&, const Text&) override {}
};

// Sorts a copy and takes index size / 2: the third of 5 runs, and the upper middle for an even
// count. runs is at least 1, so the vector is never empty.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int Fail(const std::string& what) {
    return zeltool::Fail(kTool.name, what);
}

}  // namespace

int main(int argc, char** argv) {
    if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
        return *exit;
    }
    if (argc > 3) {
        return zeltool::UsageError(kTool, "at most a size and a number of runs");
    }
    size_t padMb = 50;
    int runs = 5;
    if (argc > 1) {
        // A pad of 0 is accepted, which gives a vault of only its content.
        const auto parsed = zeltool::ParseNumberArgument(kTool, "MB", argv[1], 0, 4096);
        if (parsed.usageExit) {
            return *parsed.usageExit;
        }
        padMb = static_cast<size_t>(parsed.value);
    }
    if (argc > 2) {
        const auto parsed = zeltool::ParseNumberArgument(kTool, "runs", argv[2], 1, 1000);
        if (parsed.usageExit) {
            return *parsed.usageExit;
        }
        runs = static_cast<int>(parsed.value);
    }
    // mkdtemp fills in the X's in place. The resulting folder becomes ZEL_MACHINE_ROOT before the
    // machine set-up and every registry call below.
    char templ[] = "/tmp/zel-bench-vault-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        return Fail("no temporary folder");
    }
    const fs::path root = templ;
    ::setenv("ZEL_MACHINE_ROOT", root.c_str(), 1);
    if (ZelSetUpMachine() != 0) {
        return Fail("machine set-up failed");
    }
    const fs::path install = root / "zel";
    fs::create_directories(install);
    const std::u16string dir = helper::ToWString(install.string());
    // The byte count includes the terminating char16_t: (size + 1) × 2.
    Ostrand::QnRegAPI().RegWriteValue(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\",
                                      u"Install Dir", REG_SZ, dir.c_str(),
                                      static_cast<ULONG>((dir.size() + 1) * sizeof(char16_t)), 0);
    auto pki = sim::webservice::MakeTestPki((root / "pki").string(), {"vault.quillon"});
    if (!pki) {
        return Fail("no test certificates");
    }
    vaultfile::Description description;
    description.version = "bench";
    description.content = {{"en-us_cadence_tips", R"({"viewers":["Toast"]})"}};
    description.resources = {{"{brand}", "X"}};
    const fs::path published = root / "vault.db.gz";
    std::string error;
    // The pad in bytes: 50 MB gives 52,428,800.
    if (!vaultfile::MakeVault(description, {.gzip = true, .padBytes = padMb * 1024 * 1024},
                              published.string(), error)) {
        return Fail(error);
    }
    std::string scenarioError;
    // Serves the published gzip file at /vaults/v.gz, the path the update URL and curl both
    // request.
    auto scenario = sim::webservice::ParseScenario(
        R"({"basePath": "/vaults/", "routes": {"v.gz": [ { "file": ")" + published.string() +
            R"(" } ]}})",
        scenarioError);
    sim::webservice::WebServiceSimulator server(pki->serverCert, pki->serverKey, *scenario);
    const int port = server.Start();
    if (port <= 0) {
        return Fail("the content server did not start");
    }
    fs::create_directories(root / "settings");
    // Gives the same CA bundle and loopback redirect for vault.quillon:443 that curl gets from its
    // flags.
    std::ofstream(root / "settings" / "winhttp.conf")
        << "ca-bundle = " << pki->caCert << "\nconnect-to = vault.quillon:443 127.0.0.1:" << port
        << "\n";

    // The registry, facade and MARL client are shared by every run. detachAll releases the
    // registry before the server stops and the folder goes.
    messageHiveRegistry registry;
    auto facade = std::make_shared<CVessoryFacad>(
        VessoryFacadParts{.registry = &registry,
                          .makeFacilitator = {},
                          .clock = Ambertide::testing::FakeClock::AdvancingOnWait()});
    // Each update's makeMarlClient returns this one client, which answers with the context "{}".
    auto marl = std::make_shared<Ostrand::testing::ContextMarlClient>();
    marl->context = u"{}";
    const std::string url = "https://vault.quillon/vaults/v.gz";
    const fs::path plainOut = root / "plain.db";
    const std::string curl = "curl -sS --fail --cacert '" + pki->caCert +
                             "' --connect-to vault.quillon:443:127.0.0.1:" + std::to_string(port) +
                             " '" + url + "' | gunzip > '" + plainOut.string() + "'";
    std::vector<double> plainRates, updateRates;
    double unpackedMb = 0;
    // Each run times curl first, then an update, so a change in the machine's load reaches both
    // series alike.
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        if (std::system(curl.c_str()) != 0) {
            return Fail("curl | gunzip failed");
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Both rates divide the size of curl's unpacked output, so the update is credited with the
        // same megabytes.
        unpackedMb = static_cast<double>(fs::file_size(plainOut)) / (1024 * 1024);
        plainRates.push_back(unpackedMb / seconds);

        Messaging::ZelCacheManagerParts parts;
        parts.makeMarlClient = [marl] { return marl; };
        parts.analytics = std::make_shared<NoAnalytics>();
        parts.facade = facade;
        // Only the version part changes per run ("v0", "v1", ...).
        const std::string digest =
            vaultfile::MakeDigest("Bench", url, "v" + std::to_string(run), "client");
        // The clock starts before the manager is made and stops after DeleteTempFiles, so
        // construction and cleanup count as update time.
        start = std::chrono::steady_clock::now();
        auto manager =
            Messaging::ZelCacheManager::getZelCacheManager(helper::ToWString(digest), parts);
        // Without a manager the result is nonzero, so that run ends the benchmark as a failure.
        const DWORD result = manager ? manager->UpgradeVault() : 1287;
        if (manager) {
            manager->DeleteTempFiles();
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result != 0) {
            return Fail("update failed with " + std::to_string(result));
        }
        updateRates.push_back(unpackedMb / seconds);
        std::printf("run %d: curl|gunzip %.1f MB/s, update %.1f MB/s\n", run + 1, plainRates.back(),
                    updateRates.back());
    }
    registry.detachAll();
    server.Stop();
    const double plain = Median(plainRates), update = Median(updateRates);
    std::printf(
        "vault %.1f MB unpacked; median MB/s: curl|gunzip %.1f, update %.1f; ratio %.2f "
        "(target >= 0.5)\n",
        unpackedMb, plain, update, update / plain);
    // Best effort: a logging session of the machine may still be closing its folder.
    std::error_code ignored;
    // Errors are ignored, and the exit code is 0 even if the folder stays.
    fs::remove_all(root, ignored);
    return 0;
}
