// The vault files are plain SQLCipher 4 files: SQLite's own shell, given the passphrase with
// PRAGMA key, reads what the system wrote, and the system reads what the shell wrote.
#include <gtest/gtest.h>

#include "VaultFixture.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "modules/vault/store/MessageContentRules.h"
#include "modules/vault/store/MessageHiveRegistry.h"
#include "support/ProgramRunner.h"

namespace {

class OutsideReaderTest : public vaulttest::VaultTest {
protected:
    struct ShellResult {
        int exitCode = -1;
        std::string output;  // standard output and standard error
    };
    // Runs the shell on the file with the statements after a PRAGMA key of the passphrase.
    ShellResult Shell(const std::string& path, const std::string& passphrase,
                      const std::string& statements) {
        ShellResult result;
        const std::string input = "PRAGMA key='" + passphrase + "';\n" + statements;
        result.exitCode =
            zeltest::RunProgram(ZEL_SQLSHELL, {"-batch", "-bail", path}, &result.output, &input);
        return result;
    }
};

TEST_F(OutsideReaderTest, TheShellReadsAVaultTheSystemAddedRulesTo) {
    const std::string path = Make("app.db", vaulttest::StandardVault());
    {
        auto db = std::make_shared<VessoryDatabase>();
        ASSERT_EQ(db->OpenReadWrite(path.c_str()), 0u);
        Messaging::CMessageContentRules rules(db);
        ASSERT_EQ(rules.CreateContentRulesTable(), 0u);
        ASSERT_EQ(rules.PopulateContentRules(
                      {{u"quote", u"say \"hi\", it's"}, {u"lic.name", u"Ünïcødé ✓"}}),
                  0u);
    }
    const std::string passphrase = vaultfile::PublishingPassphrase();
    ASSERT_EQ(passphrase.size(), 64u);
    const auto read = Shell(path, passphrase,
                            "PRAGMA cipher_version;\n"
                            "SELECT Value FROM ContentRules ORDER BY Key;\n"
                            "SELECT count(*) FROM Content;\n");
    EXPECT_EQ(read.exitCode, 0) << read.output;
    EXPECT_EQ(read.output, "ok\n4.5.5 community\nÜnïcødé ✓\nsay \"hi\", it's\n4\n");

    const auto refused = Shell(path, std::string(64, 'Z'), "SELECT count(*) FROM Content;\n");
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.output.find("file is not a database"), std::string::npos) << refused.output;
}

TEST_F(OutsideReaderTest, TheSystemReadsAVaultTheShellWrote) {
    ExceptionReporting::testing::ExceptionCapture reports;
    std::filesystem::create_directories(CacheFolder());
    const std::string path = (CacheFolder() / "shellapp.db").string();
    const auto written =
        Shell(path, vaultfile::PublishingPassphrase(),
              "CREATE TABLE Content (Key TEXT, Value TEXT);\n"
              "CREATE TABLE Resources (Key TEXT, Value TEXT);\n"
              "INSERT INTO Content VALUES ('de-de_event_news', '{\"viewers\":[\"Größe\"]}');\n");
    ASSERT_EQ(written.exitCode, 0) << written.output;

    messageHiveRegistry registry;
    ASSERT_EQ(registry.attach("shellapp", helper::ToWString(path)), 0u);
    auto hive = registry.acquire("shellapp");
    ASSERT_NE(hive, nullptr);
    QueryCacheRequest request;
    request.culture = u"DE-de";
    request.eventtype = u"Event";
    request.category = u"News";
    std::string viewers;
    EXPECT_EQ(hive->GetViewers(std::make_shared<vaulttest::FakeFacilitator>(), request, viewers),
              0u);
    EXPECT_EQ(viewers, "{\"viewers\":[\"Größe\"]}");
    registry.release("shellapp", hive);
}

}  // namespace
