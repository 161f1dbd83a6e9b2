// The publishing tool's own options, as the update and benchmark tests use them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "VaultFixture.h"

namespace {

class VaultFileToolTest : public vaulttest::VaultTest {};

// The gzip and padding options must give a file that starts with the gzip magic bytes and leaves
// no ".plain" file beside it. Its inflated copy must be larger than the padding and still serve
// version v1.
TEST_F(VaultFileToolTest, GzipAndPaddingGiveACompressedVaultOfTheSize) {
    const std::string path =
        Make("app.db.gz", vaulttest::StandardVault(), {.gzip = true, .padBytes = 200000});
    std::ifstream in(path, std::ios::binary);
    unsigned char magic[2] = {};
    in.read(reinterpret_cast<char*>(magic), 2);
    EXPECT_EQ(magic[0], 0x1f);
    EXPECT_EQ(magic[1], 0x8b);
    EXPECT_FALSE(std::filesystem::exists(path + ".plain"));

    // The file is inflated into Cache/app.db so the reader can open it as a plain database.
    const std::string plain = (CacheFolder() / "app.db").string();
    gzFile gz = gzopen(path.c_str(), "rb");
    ASSERT_NE(gz, nullptr);
    std::ofstream out(plain, std::ios::binary);
    char buffer[65536];
    int n = 0;
    // gzread returns 0 at the end and a negative number on error, so the loop stops on either.
    while ((n = gzread(gz, buffer, sizeof buffer)) > 0) {
        out.write(buffer, n);
    }
    gzclose(gz);
    out.close();
    EXPECT_GT(std::filesystem::file_size(plain), 200000u);
    EXPECT_EQ(vaulttest::ServedVersionOf(plain), "v1");
}

// Parsing must keep a JSON null as nullopt and keep an empty ContentRules object as present but
// empty. It must reject an array, Content that is not an object, a value that is not a string, a
// numeric version and truncated JSON.
TEST_F(VaultFileToolTest, DescriptionsAndTargetsAreChecked) {
    vaultfile::Description description;
    std::string error;
    EXPECT_TRUE(vaultfile::ParseDescription(
        R"({"version":"7","Content":{"a":"1","b":null},"ContentRules":{}})", description, error));
    EXPECT_EQ(description.content.size(), 2u);
    EXPECT_FALSE(description.content[1].second.has_value());
    ASSERT_TRUE(description.contentRules.has_value());
    EXPECT_TRUE(description.contentRules->empty());
    for (const char* bad :
         {"[]", R"({"Content":[1]})", R"({"Content":{"a":1}})", R"({"version":3})", "{"}) {
        vaultfile::Description ignored;
        EXPECT_FALSE(vaultfile::ParseDescription(bad, ignored, error)) << bad;
    }
    const std::string path = Make("app.db", description);
    // MakeVault refuses an existing path, and its error says "exists".
    EXPECT_FALSE(vaultfile::MakeVault(description, {}, path, error));
    EXPECT_NE(error.find("exists"), std::string::npos);
    // A failed build with corruptPage 99 leaves no file behind.
    EXPECT_FALSE(vaultfile::MakeVault(description, {.corruptPage = 99},
                                      (CacheFolder() / "x.db").string(), error));
    EXPECT_FALSE(std::filesystem::exists(CacheFolder() / "x.db"));
    // The digest escapes the quote and keeps the key order app_id, cache_content_url, lastsync,
    // client_id.
    EXPECT_EQ(vaultfile::MakeDigest("a\"b", "u", "l", "c"),
              R"({"app_id":"a\"b","cache_content_url":"u","lastsync":"l","client_id":"c"})");
}

}  // namespace
