// The running count of what each user hive holds: kept right by every kind of write, made once
// for a database of an earlier build, and read by the quota check without walking the hive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/win32/registry/RegistryTestSupport.h"
#include "registry/Database.h"
#include "registry/KeyStore.h"
#include "registry/Service.h"
#include "support/OtherUser.h"

namespace {

namespace store = win32::registry::store;
using regtest::Create;
using regtest::Key;
using win32::registry::Database;
using win32::registry::Statement;

constexpr char16_t kHivePath[] = u"S-1-22-1-65534";

class HiveBytesTest : public zeltest::MachineTest {
protected:
    Database& Db() {
        auto db = Database::ForThisThread();
        EXPECT_TRUE(db.ok());
        return *db.value;
    }
    int64_t Hive() {
        auto hive = store::FindChild(Db(), win32::registry::kUsersRootId, "S-1-22-1-65534");
        EXPECT_TRUE(hive.ok());
        return hive.value;
    }
    // The count kept with the hive (-1 for none) and what the hive holds, counted whole.
    int64_t Kept() {
        Statement s(Db(), "SELECT bytes FROM hive_bytes WHERE hive = ?1");
        s.Bind(1, Hive());
        return s.Step() == SQLITE_ROW ? s.Int(0) : -1;
    }
    int64_t Counted() { return store::SubtreeBytes(Db(), Hive()).value; }
    // Makes the hive keep a count from now on, as the first quota check does.
    void StartCount() {
        ASSERT_EQ(Db().Write([&] { return store::HiveBytes(Db(), Hive()).error; }), 0u);
    }
};

TEST_F(HiveBytesTest, TheCountStaysRightAcrossEveryKindOfWrite) {
    Key hive;
    ASSERT_EQ(Create(HKEY_USERS, kHivePath, hive), 0);
    Key software;
    ASSERT_EQ(Create(hive.get(), u"Software\\Zel", software), 0);
    ASSERT_EQ(regtest::SetSz(software.get(), u"before", u"counted whole at first"), 0);
    StartCount();
    ASSERT_EQ(Kept(), Counted());

    const std::vector<BYTE> large(5000, 7);
    const std::vector<BYTE> small(3, 1);
    SECURITY_DESCRIPTOR sd{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    struct Case {
        const char* what;
        std::function<LSTATUS()> write;
    };
    const Case cases[] = {
        {"a key made, with the keys above it",
         [&] {
             Key k;
             return Create(software.get(), u"A\\B\\C", k);
         }},
        {"a key made with a class",
         [&] {
             Key k;
             return RegCreateKeyExW(software.get(), u"Classed", 0, const_cast<LPWSTR>(u"klass"), 0,
                                    KEY_ALL_ACCESS, nullptr, k.put(), nullptr);
         }},
        {"a value made",
         [&] {
             return RegSetValueExW(software.get(), u"v", 0, REG_BINARY, large.data(),
                                   static_cast<DWORD>(large.size()));
         }},
        {"a value made smaller",
         [&] {
             return RegSetValueExW(software.get(), u"V", 0, REG_BINARY, small.data(),
                                   static_cast<DWORD>(small.size()));
         }},
        {"a value with a name beyond ASCII",
         [&] { return regtest::SetSz(software.get(), u"Grüße", u"ß"); }},
        {"a value deleted", [&] { return RegDeleteValueW(software.get(), u"before"); }},
        {"a key's security replaced",
         [&] { return RegSetKeySecurity(software.get(), DACL_SECURITY_INFORMATION, &sd); }},
        {"a key deleted", [&] { return RegDeleteKeyW(software.get(), u"Classed"); }},
        {"a tree's contents deleted, its key kept",
         [&] {
             Key a;
             LSTATUS e = regtest::Open(software.get(), u"A", a);
             return e != 0 ? e : RegDeleteTreeW(a.get(), nullptr);
         }},
        {"a key deleted with what was left below it",
         [&] {
             Key k;
             LSTATUS e = Create(software.get(), u"A\\D", k);
             return e != 0 ? e : RegDeleteTreeW(software.get(), u"A");
         }},
        {"everything below the hive deleted", [&] { return RegDeleteTreeW(hive.get(), nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.write(), 0);
        EXPECT_EQ(Kept(), Counted());
    }
    // A change undone takes its part of the count with it.
    Key again;
    ASSERT_EQ(Create(hive.get(), u"Software", again), 0);
    const int64_t before = Kept();
    EXPECT_EQ(win32::registry::RunInOneTransaction([&]() -> DWORD {
                  Key k;
                  Create(again.get(), u"Undone", k);
                  regtest::SetDword(k.get(), u"n", 1);
                  return ERROR_INVALID_DATA;
              }),
              static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(Kept(), before);
    EXPECT_EQ(Kept(), Counted());
}

TEST_F(HiveBytesTest, ADatabaseOfAnEarlierBuildIsCountedOnceAndKeepsItsData) {
    Key hive;
    ASSERT_EQ(Create(HKEY_USERS, kHivePath, hive), 0);
    ASSERT_EQ(regtest::SetSz(hive.get(), u"kept", u"from before"), 0);
    StartCount();
    // An earlier build wrote on: it knows no counts (and stamps its own schema version).
    ASSERT_EQ(Db().Exec("UPDATE hive_bytes SET bytes = 1"), 0u);
    ASSERT_EQ(Db().Exec("PRAGMA user_version = 1"), 0u);

    // A new connection (a new thread's) finds the earlier build's version and counts anew.
    int64_t kept = 0;
    int64_t counted = 0;
    LSTATUS read = 0;
    std::thread([&] {
        Key k;
        read = regtest::Open(HKEY_USERS, kHivePath, k, KEY_READ);
        read = read != 0 ? read : regtest::Query(k.get(), u"kept").error;
        StartCount();
        kept = Kept();
        counted = Counted();
    }).join();
    EXPECT_EQ(read, 0);
    EXPECT_EQ(kept, counted);
    Statement version(Db(), "PRAGMA user_version");
    ASSERT_EQ(version.Step(), SQLITE_ROW);
    EXPECT_EQ(version.Int(0), 2);
}

// SQLite's virtual machine steps one write takes, counted `every` steps at a time: the work of
// the quota check with it.
uint64_t StepsOfOneWrite(Database& db, int every, const std::function<LSTATUS()>& write) {
    uint64_t steps = 0;
    sqlite3_progress_handler(
        db.handle(), every,
        [](void* count) {
            ++*static_cast<uint64_t*>(count);
            return 0;
        },
        &steps);
    const LSTATUS e = write();
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    EXPECT_EQ(e, 0);
    return steps * static_cast<uint64_t>(every);
}

TEST_F(HiveBytesTest, TheQuotaCheckCostsTheSameAt100KeysAndAt100000) {
    struct Size {
        int keys;
        uint64_t steps = 0;
        uint64_t firstSteps = 0;
    };
    Size sizes[] = {{100}, {100'000}};
    for (Size& size : sizes) {
        SCOPED_TRACE(size.keys);
        Database& db = Db();
        ASSERT_EQ(db.Exec("DELETE FROM keys WHERE parent = 2"), 0u);
        // The user's hive with its keys, stored directly: the registry's calls would take long.
        {
            win32::registry::ScopedRegistryCaller nobody(zeltest::kNobodyId, zeltest::kNobodyId);
            Key software;
            ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Many", software), 0);
        }
        auto many = store::FindChild(db, Hive(), "software");
        ASSERT_TRUE(many.ok());
        many = store::FindChild(db, many.value, "many");
        ASSERT_TRUE(many.ok());
        Statement fill(
            db,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2)"
            " INSERT INTO keys(parent, name, lname, sd)"
            " SELECT ?1, 'k' || i, 'k' || i, (SELECT sd FROM keys WHERE id = ?1) FROM n");
        fill.Bind(1, many.value).Bind(2, size.keys);
        ASSERT_EQ(db.Write([&] { return fill.Step() == SQLITE_DONE ? 0u : 1u; }), 0u);

        win32::registry::ScopedRegistryCaller nobody(zeltest::kNobodyId, zeltest::kNobodyId,
                                                     1ull << 30);
        Key key;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Many\\k1", key), 0);
        // The first write under quota counts the hive once; the next ones read the count.
        size.firstSteps =
            StepsOfOneWrite(db, 1024, [&] { return regtest::SetDword(key.get(), u"a", 1); });
        size.steps = StepsOfOneWrite(db, 4, [&] { return regtest::SetDword(key.get(), u"b", 2); });
    }
    EXPECT_GT(sizes[1].firstSteps, 100 * sizes[0].steps);  // a walk would show like this
    EXPECT_LT(sizes[1].steps, sizes[0].steps + sizes[0].steps / 2)
        << "100 keys: " << sizes[0].steps << " steps; 100,000 keys: " << sizes[1].steps;
}

}  // namespace
