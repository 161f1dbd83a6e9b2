// Shared pieces of the vault update tests: a fresh machine with an install folder, the machine's
// settings and a content server (the web-service simulator) that serves gzip vaults under the
// name vault.quillon over HTTPS with a test CA.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <zlib.h>

#include <windows.h>
#include <zelmachine.h>

#include "VaultFile.h"
#include "VaultFixture.h"
#include "foundation/HelperFunctions.h"
#include "foundation/registry/QnRegAPI.h"
#include "messaging/product/ZelRegistry.h"
#include "modules/vault/store/MessageHiveRegistry.h"
#include "support/MachineRootFixture.h"
#include "webservice/simulator/Scenario.h"
#include "webservice/simulator/TestPki.h"
#include "webservice/simulator/WebServiceSimulator.h"

namespace updatetest {

using vaulttest::ReadBytes;

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The bytes gzip-compressed, written to the path (which is left holding them).
inline std::string Gzip(const std::string& bytes, const std::filesystem::path& path) {
    gzFile out = gzopen(path.c_str(), "wb");
    gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(out);
    return ReadBytes(path);
}

// A path the system built ("…\\Temp\\zel1.TMP") as this machine's file system names it.
inline std::filesystem::path LocalPath(const std::u16string& path) {
    std::string text = helper::ToUTF8(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

class UpdateTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        install_ = vaulttest::SetUpInstallFolder(root());
        files_ = std::filesystem::path(root()) / "published";
        std::filesystem::create_directories(files_);
        auto pki =
            sim::webservice::MakeTestPki(root() + "/pki", {"vault.quillon", "other.quillon"});
        ASSERT_TRUE(pki.has_value());
        pki_ = *pki;
        StartServer();
    }

    // Starts the content server on a new port and points the machine's names at it.
    void StartServer() {
        server_ = std::make_unique<sim::webservice::WebServiceSimulator>(
            pki_.serverCert, pki_.serverKey, sim::webservice::Scenario{});
        port_ = server_->Start();
        ASSERT_GT(port_, 0);
        WriteHttpSettings();
    }

    // The machine's HTTP settings: the server's CA and names, and the extra lines (limits).
    void WriteHttpSettings(const std::string& extra = {}) {
        std::filesystem::create_directories(root() + "/settings");
        std::ofstream out(root() + "/settings/winhttp.conf", std::ios::trunc);
        out << "ca-bundle = " << pki_.caCert << "\n";
        for (const char* host : {"vault.quillon", "other.quillon"}) {
            out << "connect-to = " << host << ":443 127.0.0.1:" << port_ << "\n";
        }
        out << extra;
    }

    // Stops the server and its threads (a test forks only without them).
    void StopServer() {
        server_->Stop();
        server_.reset();
    }

    void TearDown() override {
        if (server_) {
            StopServer();
        }
    }

    // Routes below "/vaults/" (each a list of scripted answers), as JSON members.
    void Serve(const std::string& routes) {
        std::string error;
        auto scenario = sim::webservice::ParseScenario(
            R"({"basePath": "/vaults/", "routes": {)" + routes + "}}", error);
        ASSERT_TRUE(scenario.has_value()) << error;
        server_->SetScenario(std::move(*scenario));
    }

    // Publishes a vault file (gzip unless options say otherwise); its path.
    std::string Publish(const std::string& name, const vaultfile::Description& description,
                        vaultfile::Options options = {.gzip = true}) {
        const std::string path = (files_ / name).string();
        std::filesystem::remove(path);
        std::string error;
        EXPECT_TRUE(vaultfile::MakeVault(description, options, path, error)) << error;
        return path;
    }

    std::filesystem::path CacheFolder() const { return install_ / "Cache"; }
    std::filesystem::path TempFolder() const { return install_ / "Temp"; }
    std::filesystem::path VaultPath(const std::string& app) const {
        return CacheFolder() / (app + ".db");
    }

    static std::u16string LastSync(const std::u16string& app) {
        Messaging::Utilities::ZelRegistry registry;
        std::u16string value;
        registry.GetLastSync(app, value);
        return value;
    }

    bool TempIsEmpty() const {
        return !std::filesystem::exists(TempFolder()) || std::filesystem::is_empty(TempFolder());
    }

    // What a failed update of the vault installed at `installed` (of version v1, attached as
    // "app1") leaves: the same bytes, the same recorded version, no new file beside it, an empty
    // Temp folder and the vault still attached.
    void ExpectFailedUpdateChangedNothing(const std::string& installed,
                                          const std::string& installedBytes,
                                          messageHiveRegistry& registry) const {
        EXPECT_EQ(ReadBytes(installed), installedBytes);
        EXPECT_EQ(LastSync(u"App1"), u"v1");
        EXPECT_FALSE(std::filesystem::exists(installed + ".new"));
        EXPECT_TRUE(TempIsEmpty());
        auto hive = registry.acquire("app1");
        EXPECT_NE(hive, nullptr);
        registry.release("app1", hive);
    }

    sim::webservice::WebServiceSimulator& server() { return *server_; }

    std::filesystem::path install_;
    std::filesystem::path files_;
    sim::webservice::PkiFiles pki_;
    std::unique_ptr<sim::webservice::WebServiceSimulator> server_;
    int port_ = 0;
};

}  // namespace updatetest
