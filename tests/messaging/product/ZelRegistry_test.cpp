/*
 * Tests ZelRegistry and its free helpers GetZelInstallDir and IsValidApplicationId against a fresh
 * machine registry. The fixture seeds that registry through the same QnRegAPI instance the object
 * under test holds. The tests cover reading the install folder and version with their fallbacks,
 * and the per-application lastsync and pendingsync values under the Cache key. They also cover
 * listing applications, refusing ids that cannot name a key, and passing registry write errors
 * back.
 */
#include "messaging/product/ZelRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/registry/CRegKey.h"
#include "support/MachineRootFixture.h"

namespace {

using Messaging::Utilities::ZelRegistry;

// A fresh machine whose registry the test seeds through the same registry seam.
class ZelRegistryTest : public zeltest::MachineTest {
protected:
    // The size passed is in bytes and includes the terminating NUL; the type lets a case store
    // string bytes under a type that is not a string. A failed ASSERT here only returns from this
    // helper, and the test goes on.
    void WriteString(const std::u16string& key, const char16_t* name, const std::u16string& text,
                     DWORD type = REG_SZ) {
        ASSERT_EQ(ERROR_SUCCESS, registry->RegWriteValue(
                                     HKEY_LOCAL_MACHINE, key, name, type, text.c_str(),
                                     static_cast<ULONG>((text.size() + 1) * sizeof(char16_t)), 0));
    }
    // This lets a case overwrite a string value with a DWORD of the same name, to exercise the
    // readers' type checks.
    void WriteDword(const std::u16string& key, const char16_t* name, DWORD value) {
        ASSERT_EQ(ERROR_SUCCESS, registry->RegWriteValue(HKEY_LOCAL_MACHINE, key, name, REG_DWORD,
                                                         &value, sizeof value, 0));
    }
    // The key is opened straight through CRegKey rather than through ZelRegistry, so a test can
    // show that a refused call created nothing.
    bool KeyExists(const std::u16string& key) {
        Ambertide::CRegKey reg;
        return reg.Open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ) == ERROR_SUCCESS;
    }

    // This member must come before zel: members are initialised in declaration order, so swapping
    // the two would hand zel an empty pointer.
    std::shared_ptr<Ostrand::QnRegAPI> registry = std::make_shared<Ostrand::QnRegAPI>();
    ZelRegistry zel{registry};
};

// The trailing backslash lets tests build a subkey path by appending the application id.
constexpr char16_t kZel[] = u"Software\\Quillon\\ZEL\\";
constexpr char16_t kCache[] = u"Software\\Quillon\\ZEL\\Cache\\";

TEST_F(ZelRegistryTest, InstallFolderIsEmptyWhenNotSet) {
    // When the value is missing, GetZelInstallDir returns false and leaves its output untouched,
    // and GetInstallDir gives an empty string.
    std::u16string dir = u"untouched";
    EXPECT_FALSE(Messaging::Utilities::GetZelInstallDir(dir));
    EXPECT_EQ(u"untouched", dir);
    EXPECT_EQ(u"", zel.GetInstallDir());
}

TEST_F(ZelRegistryTest, InstallFolderValues) {
    struct Case {
        const char* name;
        std::u16string stored;
        DWORD type;
        std::u16string expected;  // empty: not known
    } cases[] = {
        {"plain", u"/opt/zel", REG_SZ, u"/opt/zel"},
        {"with blanks", u"/opt/Quillon ZEL", REG_SZ, u"/opt/Quillon ZEL"},
        {"empty text", u"", REG_SZ, u""},
        {"cut at the first NUL", std::u16string(u"/opt\0junk", 9), REG_SZ, u"/opt"},
        {"long", std::u16string(600, u'd'), REG_SZ, std::u16string(600, u'd')},
        {"binary", u"/opt/zel", REG_BINARY, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same value, so each read sees only that case's data.
        WriteString(kZel, u"Install Dir", c.stored, c.type);
        std::u16string dir;
        // The helper returns true exactly when a non-empty folder is expected, so stored empty
        // text counts as not set.
        EXPECT_EQ(!c.expected.empty(), Messaging::Utilities::GetZelInstallDir(dir));
        EXPECT_EQ(c.expected, zel.GetInstallDir());
    }
    // A DWORD under the right name is treated like a missing value.
    WriteDword(kZel, u"Install Dir", 7);
    EXPECT_EQ(u"", zel.GetInstallDir());
}

TEST_F(ZelRegistryTest, VersionFallsBackWhenMissingOrTooLong) {
    // With no Version value written at all, the fallback "0.0" is returned.
    EXPECT_EQ(u"0.0", zel.GetZELVersion());
    struct Case {
        std::u16string stored;
        std::u16string expected;
    } cases[] = {
        {u"2.1.0.17", u"2.1.0.17"},
        {std::u16string(129, u'9'), std::u16string(129, u'9')},  // 260 bytes with its NUL
        {std::u16string(130, u'9'), u"0.0"},
        {std::u16string(200, u'9'), u"0.0"},
    };
    // 130 characters take 262 bytes with the NUL, one character past the 129 that fit, so that
    // case and longer ones fall back to "0.0".
    for (const Case& c : cases) {
        WriteString(kZel, u"Version", c.stored);
        EXPECT_EQ(c.expected, zel.GetZELVersion()) << c.stored.size();
    }
    // A value that is not a string also falls back.
    WriteDword(kZel, u"Version", 2);
    EXPECT_EQ(u"0.0", zel.GetZELVersion());
}

TEST_F(ZelRegistryTest, LastSyncRoundTripIsAPlainString) {
    // The first write for an application creates its key under Cache.
    ASSERT_EQ(ERROR_SUCCESS, zel.UpdateLastSync(u"{app-1}", u"20240501.3"));
    std::u16string value;
    EXPECT_EQ(ERROR_SUCCESS, zel.GetLastSync(u"{app-1}", value));
    EXPECT_EQ(u"20240501.3", value);

    // Stored readable by any plain reader under the application's own key.
    Ambertide::CRegKey key;
    // The read goes straight through CRegKey to show the value name is "lastsync", under the
    // application's own key, stored as a string type.
    ASSERT_EQ(ERROR_SUCCESS,
              key.Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\Cache\\{app-1}", KEY_READ));
    char16_t buffer[64] = {};
    // On input this is the buffer size in characters; 64 leaves room for the ten-character value
    // and its NUL.
    ULONG chars = 64;
    ASSERT_EQ(ERROR_SUCCESS, key.QueryStringValue(u"lastsync", buffer, &chars));
    EXPECT_EQ(u"20240501.3", std::u16string(buffer));

    // A shorter value fully replaces the longer one, with nothing left over from it.
    ASSERT_EQ(ERROR_SUCCESS, zel.UpdateLastSync(u"{app-1}", u"2"));
    EXPECT_EQ(ERROR_SUCCESS, zel.GetLastSync(u"{app-1}", value));
    EXPECT_EQ(u"2", value);
}

TEST_F(ZelRegistryTest, LastSyncThatCannotBeReadLeavesTheValue) {
    ETWLogging::testing::LogCapture log;
    std::u16string value = u"before";
    // A missing value still returns ERROR_SUCCESS; the failure shows only in the log and in the
    // untouched output.
    EXPECT_EQ(ERROR_SUCCESS, zel.GetLastSync(u"missing", value));
    EXPECT_EQ(u"before", value);
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError, u"Unable to read ZEL last sync from registry"));

    // Text of 130 characters is too long here, just as it is for Version, and the output stays
    // untouched.
    WriteString(std::u16string(kCache) + u"big", u"lastsync", std::u16string(130, u'1'));
    EXPECT_EQ(ERROR_SUCCESS, zel.GetLastSync(u"big", value));
    EXPECT_EQ(u"before", value);
    WriteDword(std::u16string(kCache) + u"dword", u"lastsync", 5);
    EXPECT_EQ(ERROR_SUCCESS, zel.GetLastSync(u"dword", value));
    EXPECT_EQ(u"before", value);
}

// The replacement record: written, read back without its NUL, refused when it is not a string,
// and removed (a value or key that is not there counts as removed); lastsync beside it stays.
TEST_F(ZelRegistryTest, PendingSyncRoundTripAndRemoval) {
    std::u16string value = u"before";
    // Unlike GetLastSync, a missing pending value returns ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), zel.GetPendingSync(u"App1", value));
    EXPECT_EQ(ERROR_SUCCESS, zel.DeleteCacheValue(u"App1", u"pendingsync"));
    EXPECT_EQ(u"before", value);

    ASSERT_EQ(ERROR_SUCCESS, zel.SetPendingSync(u"App1", u"v2"));
    // lastsync sits beside pendingsync in the same key, and deleting pendingsync below must leave
    // it in place.
    ASSERT_EQ(ERROR_SUCCESS, zel.UpdateLastSync(u"App1", u"v1"));
    EXPECT_EQ(ERROR_SUCCESS, zel.GetPendingSync(u"App1", value));
    EXPECT_EQ(u"v2", value);
    EXPECT_EQ(ERROR_SUCCESS, zel.DeleteCacheValue(u"App1", u"pendingsync"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), zel.GetPendingSync(u"App1", value));
    EXPECT_EQ(ERROR_SUCCESS, zel.GetLastSync(u"App1", value));
    EXPECT_EQ(u"v1", value);

    WriteDword(std::u16string(kCache) + u"App2", u"pendingsync", 5);
    // A DWORD where a string belongs gives ERROR_INVALID_DATA rather than not found.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), zel.GetPendingSync(u"App2", value));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), zel.SetPendingSync(u"App1", u""));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), zel.SetPendingSync(u"..\\x", u"v"));
}

TEST_F(ZelRegistryTest, CacheApplicationsAreTheCacheKeysSubkeys) {
    // Before any Cache key exists the result is empty (no value), not an empty list.
    EXPECT_FALSE(zel.GetCacheApplications().has_value());
    ASSERT_EQ(ERROR_SUCCESS, zel.SetPendingSync(u"App1", u"v2"));
    ASSERT_EQ(ERROR_SUCCESS, zel.UpdateLastSync(u"App2", u"v1"));
    auto applications = zel.GetCacheApplications();
    ASSERT_TRUE(applications.has_value());
    // The order of the subkeys is not fixed, so the list is sorted before it is compared.
    std::sort(applications->begin(), applications->end());
    EXPECT_EQ((std::vector<std::u16string>{u"App1", u"App2"}), *applications);
}

TEST_F(ZelRegistryTest, ApplicationIdsThatCannotNameAKeyAreRefused) {
    const std::u16string refused[] = {
        u"",
        u"..",
        u"a.b",
        u"a\\b",
        u"a/b",
        u"..\\..\\Settings",
        u"a b",
        u" app",
        u"app\n",
        u"app\t",
        std::u16string(65, u'a'),
        std::u16string(u"a\0b", 3),
        u"caf\u00e9",
    };
    for (const std::u16string& id : refused) {
        // The trace label narrows each UTF-16 unit to a char.
        SCOPED_TRACE(std::string(id.begin(), id.end()));
        EXPECT_FALSE(Messaging::Utilities::IsValidApplicationId(id));
        // Both the write and the read refuse a bad id with 87, and the read leaves its output
        // untouched.
        EXPECT_EQ(87u, zel.UpdateLastSync(id, u"1"));
        std::u16string value = u"before";
        EXPECT_EQ(87u, zel.GetLastSync(id, value));
        EXPECT_EQ(u"before", value);
    }
    // Even the Cache key is absent, so no refused id created any key at all.
    EXPECT_FALSE(KeyExists(u"Software\\Quillon\\ZEL\\Cache"));

    // These ids are accepted: exactly 64 characters, braces with a dash and underscore, and a
    // single letter. Together with the 65-character id above, they place the length limit at 64.
    for (const std::u16string& id :
         {std::u16string(64, u'a'), std::u16string(u"{8F1C-ab_9}"), std::u16string(u"Z")}) {
        EXPECT_TRUE(Messaging::Utilities::IsValidApplicationId(id));
        EXPECT_EQ(ERROR_SUCCESS, zel.UpdateLastSync(id, u"1"));
    }
}

TEST_F(ZelRegistryTest, EmptyValueIsRefusedWithoutTouchingTheRegistry) {
    // An empty value is refused before the application's key is opened or created.
    EXPECT_EQ(87u, zel.UpdateLastSync(u"app", u""));
    EXPECT_FALSE(KeyExists(u"Software\\Quillon\\ZEL\\Cache\\app"));
}

// A registry whose writes fail with one error.
class FailingWrites : public Ostrand::QnRegAPI {
public:
    // Every write fails whatever its arguments; reads fall through to the real registry.
    LONG RegWriteValue(HKEY, const std::u16string&, LPCWSTR, DWORD, const void*, ULONG,
                       DWORD) override {
        return ERROR_ACCESS_DENIED;
    }
};

TEST_F(ZelRegistryTest, FailedWriteReturnsTheRegistryError) {
    ETWLogging::testing::LogCapture log;
    ZelRegistry failing(std::make_shared<FailingWrites>());
    // The registry's error comes back unchanged, and the log line names both the id and the value.
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), failing.UpdateLastSync(u"app", u"7"));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Unable to write cache last sync for appid app with value 7"));
}

}  // namespace
