/*
 * Tests ReadDigest, which fills a ZelCacheManagerParam from a JSON digest object holding the
 * string members app_id, cache_content_url, lastsync and client_id, and reports whether it could.
 * It is all or nothing: a rejected digest leaves every field as it was, and only form is judged
 * here, not emptiness.
 */
#include "messaging/digest/ZelCacheManagerParam.h"

#include <gtest/gtest.h>

namespace {

using Messaging::ReadDigest;
using Messaging::ZelCacheManagerParam;

// Members may come in any order, and extra members of any type are ignored.
TEST(DigestTest, ReadsTheFourMembersInAnyOrderAndIgnoresOthers) {
    const std::u16string texts[] = {
        uR"({"app_id":"App_1","cache_content_url":"https://vault.quillon/a.gz","lastsync":"v2",)"
        uR"("client_id":"c"})",
        uR"({"extra":[1,2],"client_id":"c","lastsync":"v2","cache_content_url":)"
        uR"("https://vault.quillon/a.gz","app_id":"App_1","more":{"x":1}})",
    };
    for (const auto& text : texts) {
        ZelCacheManagerParam param;
        ASSERT_TRUE(ReadDigest(text, param));
        EXPECT_EQ(param.app_id, u"App_1");
        EXPECT_EQ(param.cache_content_url, u"https://vault.quillon/a.gz");
        EXPECT_EQ(param.lastsync, u"v2");
        EXPECT_EQ(param.client_id, u"c");
    }
}

// Rejected: non-JSON text, a root that is not an object, a missing member, a non-string member,
// and an app_id holding a backslash path or a dot.
TEST(DigestTest, UnusableDigestsLeaveTheRecordAsItWas) {
    const struct {
        const char* why;
        std::u16string text;
    } cases[] = {
        {"not JSON", u"{app_id"},
        {"not an object", uR"(["a"])"},
        {"no client_id", uR"({"app_id":"a","cache_content_url":"u","lastsync":"v"})"},
        {"lastsync a number",
         uR"({"app_id":"a","cache_content_url":"u","lastsync":5,"client_id":"c"})"},
        {"app_id a path",
         uR"({"app_id":"..\\x","cache_content_url":"u","lastsync":"v","client_id":"c"})"},
        {"app_id with a dot",
         uR"({"app_id":"a.db","cache_content_url":"u","lastsync":"v","client_id":"c"})"},
    };
    for (const auto& c : cases) {
        // Every field starts as 'keep' so a partial write before the rejection would show.
        ZelCacheManagerParam param{u"keep", u"keep", u"keep", u"keep"};
        EXPECT_FALSE(ReadDigest(c.text, param)) << c.why;
        EXPECT_EQ(param.app_id, u"keep");
        EXPECT_EQ(param.lastsync, u"keep");
    }
}

// Emptiness is the pipeline's to judge (it refuses the digest with 87).
TEST(DigestTest, EmptyValuesAreRead) {
    // Empty strings pass form checks and are read as given.
    ZelCacheManagerParam param;
    ASSERT_TRUE(
        ReadDigest(uR"({"app_id":"","cache_content_url":"","lastsync":"","client_id":""})", param));
    EXPECT_TRUE(param.app_id.empty());
    EXPECT_TRUE(param.lastsync.empty());
}

}  // namespace
