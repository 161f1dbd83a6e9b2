#include "modules/vault/store/SqLiteDatabase.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <sqlite3.h>

#include "VaultFixture.h"
#include "VaultSchemas.h"
#include "modules/vault/store/VaultSchema.h"
#include "support/ForkedProcess.h"

namespace {

using vaulttest::StandardVault;
using vaulttest::VaultTest;

class VaultDatabaseTest : public VaultTest {};

// What opening a file cost a process of its own: the open's answer and refusal cause, how far
// the process's peak resident memory grew past what it held when it began, and the processor
// time the open took.
struct OpenCost {
    DWORD result = 0xFFFFFFFF;
    long peakGrowthKb = -1;
    long cpuMicroseconds = -1;
    std::string cause;
};

using vaulttest::kSanitized;

long CpuMicroseconds(const rusage& usage) {
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

OpenCost MeasureOpen(const std::string& path, bool readWrite) {
    int pipe[2] = {-1, -1};
    if (::pipe(pipe) != 0) {
        return {};
    }
    zeltest::ForkedProcess child([&](zeltest::ForkedProcess&) {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        VessoryDatabase db;
        const DWORD result =
            readWrite ? db.OpenReadWrite(path.c_str()) : db.OpenReadOnly(path.c_str());
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const long values[3] = {static_cast<long>(result), after.ru_maxrss - before.ru_maxrss,
                                CpuMicroseconds(after) - CpuMicroseconds(before)};
        const std::string cause = db.RefusalCause().substr(0, 200);
        bool written = ::write(pipe[1], values, sizeof values) == sizeof values;
        written = written && ::write(pipe[1], cause.data(), cause.size()) ==
                                 static_cast<ssize_t>(cause.size());
        return written ? 0 : 1;
    });
    ::close(pipe[1]);
    OpenCost cost;
    long values[3] = {};
    if (::read(pipe[0], values, sizeof values) == sizeof values) {
        cost = {static_cast<DWORD>(values[0]), values[1], values[2], {}};
        char text[256];
        const ssize_t got = ::read(pipe[0], text, sizeof text);
        cost.cause.assign(text, got > 0 ? static_cast<size_t>(got) : 0);
    }
    ::close(pipe[0]);
    EXPECT_EQ(child.Join(), 0);
    return cost;
}

TEST_F(VaultDatabaseTest, OpeningAMissingFileCreatesNothing) {
    const std::string path = (std::filesystem::path(root()) / "missing.db").string();
    VessoryDatabase db;
    EXPECT_EQ(db.OpenReadOnly(path.c_str()), 2u);
    EXPECT_EQ(db.OpenReadWrite(path.c_str()), 2u);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(db.OpenReadOnly(""), 123u);
    EXPECT_EQ(db.OpenReadOnly(nullptr), 123u);
    bool exists = true;
    EXPECT_EQ(db.IsTableExists("Content", exists), 4054u);
    CSqLiteRecordset rs;
    EXPECT_EQ(db.Query("SELECT 1", rs), 4054u);
    EXPECT_EQ(db.Exec("SELECT 1"), 4054u);
}

TEST_F(VaultDatabaseTest, OpensAVaultThroughAWindowsStylePathOnceOnly) {
    const std::string path = Make("app.db", StandardVault());
    std::string windowsPath = path;
    windowsPath.replace(windowsPath.rfind('/'), 1, "\\");
    VessoryDatabase db;
    ASSERT_EQ(db.OpenReadOnly(windowsPath.c_str()), 0u);
    bool valid = false;
    EXPECT_EQ(db.CheckIntegrity(valid), 0u);
    EXPECT_TRUE(valid);
    EXPECT_EQ(db.OpenReadOnly(path.c_str()), 1247u);
    EXPECT_EQ(db.Close(), 0u);
    EXPECT_EQ(db.Close(), 0u);
    EXPECT_EQ(db.OpenReadWrite(path.c_str()), 0u);
}

// Files this passphrase cannot read fail as statement failures, never as "no row".
TEST_F(VaultDatabaseTest, FilesThePassphraseCannotReadFailAsStatementErrors) {
    struct Case {
        const char* name;
        vaultfile::Options options;
        DWORD open;    // the open's result
        DWORD lookup;  // a Content lookup after an open that succeeded
    } cases[] = {
        {"wrongkey", {.key = std::string(64, 'A')}, 4313, 0},
        {"plain", {.plain = true}, 4313, 0},
        {"page1", {.corruptPage = 1}, 4313, 0},
        {"page2", {.corruptPage = 2}, 0, 4313},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Make(std::string(c.name) + ".db", StandardVault(), c.options);
        VessoryDatabase db;
        EXPECT_EQ(db.OpenReadOnly(path.c_str()), c.open);
        if (c.open != 0) {
            // A failed open leaves no connection to read through.
            bool exists = true;
            EXPECT_EQ(db.IsTableExists("Content", exists), vault::kErrorNotOpen);
            EXPECT_EQ(db.Handle(), nullptr);
            continue;
        }
        std::string value = "untouched";
        EXPECT_EQ(GetValueByKey(db, "Content", "Key", "Value", "en-us_cadence_tips", value),
                  c.lookup);
        EXPECT_EQ(value, "untouched");
        CSqLiteRecordset rs;
        EXPECT_EQ(OpenTable(db, "Content", rs), c.lookup);
        std::string key;
        EXPECT_EQ(rs.GetString("Key", key), 4313u);
        EXPECT_FALSE(rs.IsEOF());
    }
}

TEST_F(VaultDatabaseTest, OlderFormatFailsReadOnlyAndIsMigratedReadWrite) {
    const std::string path = Make("old.db", StandardVault(), {.format = 3});
    {
        VessoryDatabase db;
        EXPECT_EQ(db.OpenReadOnly(path.c_str()), 4313u);
    }
    {
        VessoryDatabase db;
        ASSERT_EQ(db.OpenReadWrite(path.c_str()), 0u);
    }
    VessoryDatabase db;
    ASSERT_EQ(db.OpenReadOnly(path.c_str()), 0u);
    std::string value;
    EXPECT_EQ(GetValueByKey(db, "Content", "Key", "Value", "en-us_cadence_tips", value), 0u);
    EXPECT_EQ(value, R"({"viewers":["Toast","Banner"]})");
}

TEST_F(VaultDatabaseTest, WithoutThePassphraseSettingKeyingFails) {
    const std::string path = Make("app.db", StandardVault());
    std::filesystem::remove(std::filesystem::path(root()) / "settings" / "vault.keys");
    VessoryDatabase db;
    EXPECT_EQ(db.OpenReadOnly(path.c_str()), 6001u);
}

TEST_F(VaultDatabaseTest, TablesAreFoundWhateverTheLetterCase) {
    auto description = StandardVault();
    description.contentRules = std::vector<vaultfile::Row>{{"aff_id", "1"}};
    const std::string path = Make("rules.db", description);
    const std::string noResources = Make("nores.db", StandardVault(), {.omit = {"Resources"}});
    VessoryDatabase db;
    ASSERT_EQ(db.OpenReadOnly(path.c_str()), 0u);
    for (const char* name : {"contentrules", "CONTENTRULES", "ContentRules"}) {
        bool exists = false;
        EXPECT_EQ(db.IsTableExists(name, exists), 0u);
        EXPECT_TRUE(exists) << name;
    }
    for (const char* name : {"Missing", "x' OR '1'='1", "Content'--"}) {
        bool exists = true;
        EXPECT_EQ(db.IsTableExists(name, exists), 0u);
        EXPECT_FALSE(exists) << name;
    }
    bool exists = false;
    EXPECT_EQ(db.IsTableExists("", exists), 87u);
    EXPECT_EQ(db.IsTableExists(nullptr, exists), 87u);

    VessoryDatabase partial;
    ASSERT_EQ(partial.OpenReadOnly(noResources.c_str()), 0u);
    bool valid = true;
    EXPECT_EQ(partial.CheckIntegrity(valid), 1168u);
    EXPECT_FALSE(valid);
}

TEST_F(VaultDatabaseTest, EmptyResultStandsAtTheEndWithItsColumnsKnown) {
    const std::string path = Make("app.db", StandardVault());
    VessoryDatabase db;
    ASSERT_EQ(db.OpenReadOnly(path.c_str()), 0u);
    CSqLiteRecordset rs;
    ASSERT_EQ(db.Query("SELECT Key, Value FROM Content WHERE 0", rs), 0u);
    EXPECT_TRUE(rs.IsEOF());
    std::string text = "x";
    EXPECT_EQ(rs.GetString("Key", text), 0u);
    EXPECT_EQ(text, "");
    int32_t number = 7;
    EXPECT_EQ(rs.GetInt("Value", number), 0u);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(rs.GetString("key", text), 4313u);  // names compare with case
    EXPECT_EQ(rs.GetString("Other", text), 4313u);
    EXPECT_EQ(db.Query("SELECT nonsense FROM", rs), 4313u);
    EXPECT_EQ(rs.GetString("Key", text), 4313u);  // the failed query left no statement
    EXPECT_EQ(rs.MoveNext(), 4054u);
    EXPECT_EQ(db.Exec(""), 87u);
    EXPECT_EQ(db.Exec("SELECT nonsense FROM"), 4313u);
}

TEST_F(VaultDatabaseTest, LookupLowerCasesTheKeyAndLeavesTheValueWithoutARow) {
    auto description = StandardVault();
    description.content.push_back({"it's \"quoted\"", "found"});
    description.content.push_back({"MixedCase", "never"});
    const std::string path = Make("app.db", description);
    VessoryDatabase db;
    ASSERT_EQ(db.OpenReadOnly(path.c_str()), 0u);
    struct Case {
        const char* key;
        const char* expected;  // "untouched" when no row matches
    } cases[] = {
        {"EN-US_Cadence_TIPS", R"({"viewers":["Toast","Banner"]})"},
        {"IT'S \"QUOTED\"", "found"},
        {"MixedCase", "untouched"},  // stored keys are lower-case; this one never matches
        {"nullvalue", ""},
        {"\"", "untouched"},
        {"' OR '1'='1", "untouched"},
        {"x\" OR \"1\"=\"1", "untouched"},
        {"'; DROP TABLE Content; --", "untouched"},
    };
    for (const auto& c : cases) {
        std::string value = "untouched";
        EXPECT_EQ(GetValueByKey(db, "Content", "Key", "Value", c.key, value), 0u) << c.key;
        EXPECT_EQ(value, c.expected) << c.key;
    }
    bool exists = false;
    EXPECT_EQ(db.IsTableExists("Content", exists), 0u);
    EXPECT_TRUE(exists);
    std::string value;
    EXPECT_EQ(GetValueByKey(db, "NoTable", "Key", "Value", "x", value), 4313u);
    VessoryDatabase closed;
    EXPECT_EQ(GetValueByKey(closed, "Content", "Key", "Value", "x", value), 4054u);
    CSqLiteRecordset rs;
    EXPECT_EQ(OpenTable(closed, "Content", rs), 4054u);
}

// A connection keeps the statements of its queries between uses: each use must still get a
// statement of its own, and none may outlive its connection into another one.
TEST_F(VaultDatabaseTest, KeptStatementsServeOneRecordsetAtATimeAndStayWithTheirConnection) {
    auto first = StandardVault();
    first.content[0].second = "first";
    auto second = StandardVault();
    second.content[0].second = "second";
    const std::string firstPath = Make("first.db", first);
    const std::string secondPath = Make("second.db", second);
    const auto countRows = [](CSqLiteRecordset& rs) {
        int rows = 0;
        while (!rs.IsEOF()) {
            ++rows;
            EXPECT_EQ(rs.MoveNext(), 0u);
        }
        return rows;
    };

    VessoryDatabase db;
    ASSERT_EQ(db.OpenReadOnly(firstPath.c_str()), 0u);
    std::string value;
    ASSERT_EQ(GetValueByKey(db, "Content", "Key", "Value", "en-us_cadence_tips", value), 0u);
    EXPECT_EQ(value, "first");
    // The same query twice at once, and once more after both: three full passes.
    CSqLiteRecordset outer;
    ASSERT_EQ(OpenTable(db, "Content", outer), 0u);
    {
        CSqLiteRecordset inner;
        ASSERT_EQ(OpenTable(db, "Content", inner), 0u);
        EXPECT_EQ(countRows(inner), 4);
    }
    EXPECT_EQ(countRows(outer), 4);
    CSqLiteRecordset again;
    ASSERT_EQ(OpenTable(db, "Content", again), 0u);
    EXPECT_EQ(countRows(again), 4);

    // The connection closes while a recordset still holds one of its statements; the object
    // then opens another file and the same queries read that one.
    CSqLiteRecordset held;
    ASSERT_EQ(OpenTable(db, "Content", held), 0u);
    ASSERT_EQ(db.Close(), 0u);
    ASSERT_EQ(db.OpenReadOnly(secondPath.c_str()), 0u);
    value.clear();
    ASSERT_EQ(GetValueByKey(db, "Content", "Key", "Value", "en-us_cadence_tips", value), 0u);
    EXPECT_EQ(value, "second");
    EXPECT_EQ(held.Close(), 0u);
    CSqLiteRecordset after;
    ASSERT_EQ(OpenTable(db, "Content", after), 0u);
    ASSERT_EQ(after.GetString("Value", value), 0u);
    EXPECT_EQ(value, "second") << "a statement of the closed connection was used again";
    EXPECT_EQ(countRows(after), 4);
    ASSERT_EQ(db.Close(), 0u);
}

TEST_F(VaultDatabaseTest, RecordsetReadsEachTypeAndBindsRequestedColumns) {
    const std::string path = Make("app.db", StandardVault());
    VessoryDatabase db;
    ASSERT_EQ(db.OpenReadWrite(path.c_str()), 0u);
    ASSERT_EQ(db.Exec("CREATE TABLE T (n INTEGER, d REAL, s TEXT, b BLOB);"
                      "INSERT INTO T VALUES (42, 2.5, 'héllo', x'0102030405');"
                      "INSERT INTO T VALUES (7, 0.5, NULL, NULL);"),
              0u);
    CSqLiteRecordset rs;
    int32_t n = 0;
    double d = 0;
    std::string s;
    int32_t wrongType = -1;
    const std::vector<vault::ColumnRequest> requests = {{"n", vault::kColumnInt},
                                                        {"d", vault::kColumnDouble},
                                                        {"s", vault::kColumnText},
                                                        {"b", vault::kColumnInt},
                                                        {"x", 9}};
    const std::vector<vault::OutputBinding> bindings = {
        {"n", &n}, {"d", &d}, {"s", &s}, {"b", &s}, {"n", &wrongType}};
    ASSERT_EQ(rs.Open(db, u"SELECT * FROM T ORDER BY n DESC", requests, bindings), 0u);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(s, "héllo");
    EXPECT_EQ(wrongType, -1);
    int count = 0;
    EXPECT_EQ(rs.GetColumnCount(count), 0u);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(rs.GetDataCount(count), 0u);
    EXPECT_EQ(count, 4);
    int64_t wide = 0;
    EXPECT_EQ(rs.GetInt64("n", wide), 0u);
    EXPECT_EQ(wide, 42);
    std::u16string text;
    EXPECT_EQ(rs.GetWString("s", text), 0u);
    EXPECT_EQ(text, u"héllo");

    // Blobs: the size first, then a buffer; a short buffer gets nothing.
    DWORD size = 0;
    EXPECT_EQ(rs.GetBlob("b", nullptr, size), 0u);
    EXPECT_EQ(size, 5u);
    unsigned char shortBuffer[3] = {9, 9, 9};
    size = sizeof shortBuffer;
    EXPECT_EQ(rs.GetBlob("b", shortBuffer, size), 122u);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(shortBuffer[0], 9);
    unsigned char buffer[8] = {};
    size = sizeof buffer;
    EXPECT_EQ(rs.GetBlob("b", buffer, size), 0u);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::memcmp(buffer, "\x01\x02\x03\x04\x05", 5), 0);

    ASSERT_EQ(rs.MoveNextInto(requests, bindings), 0u);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(s, "");  // NULL reads as empty text
    size = sizeof buffer;
    EXPECT_EQ(rs.GetBlob("b", buffer, size), 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(rs.MoveNext(), 0u);
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_EQ(rs.Close(), 0u);
    EXPECT_EQ(rs.Close(), 0u);
    EXPECT_EQ(rs.MoveNextInto(requests, bindings), 4054u);
    EXPECT_EQ(rs.GetInt("n", n), 4313u);
    EXPECT_EQ(rs.GetColumnCount(count), 4313u);

    VessoryDatabase closed;
    CSqLiteRecordset other;
    EXPECT_EQ(other.Open(closed, u"SELECT 1", {}, {}), 4313u);
    EXPECT_EQ(other.Open(db, u"SELECT FROM", {}, {}), 4313u);
}

TEST_F(VaultDatabaseTest, CreateMakesAKeyedFileAndRefusesAnExistingOne) {
    const std::string path = (std::filesystem::path(root()) / "new.db").string();
    {
        VessoryDatabase db;
        ASSERT_EQ(db.Create(path.c_str()), 0u);
        EXPECT_EQ(db.Create(path.c_str()), 1247u);
        ASSERT_EQ(db.Exec("CREATE TABLE Content (Key TEXT, Value TEXT);"
                          "CREATE TABLE Resources (Key TEXT, Value TEXT);"),
                  0u);
    }
    VessoryDatabase again;
    EXPECT_EQ(again.Create(path.c_str()), 80u);
    EXPECT_EQ(again.Create(""), 123u);
    ASSERT_EQ(again.OpenReadOnly(path.c_str()), 0u);
    bool valid = false;
    EXPECT_EQ(again.CheckIntegrity(valid), 0u);
    EXPECT_TRUE(valid);
    std::ostringstream dump;
    std::string error;
    EXPECT_FALSE(vaultfile::DumpVault(path, std::nullopt, true, dump, error));
}

// The schema allow-list over every hostile shape and every good one, on plain files (the key
// changes nothing of the schema, and plain files are quick to make) read under the bounds a
// vault's connection reads its schema under.
TEST_F(VaultDatabaseTest, EverySchemaThatIsNotAVaultsIsRefusedAndAVaultsPasses) {
    int files = 0;
    const auto judge = [&](const vaulttest::SchemaCase& c, std::string& cause) {
        vaultfile::Options plain = c.options;
        plain.plain = true;
        const std::string path =
            Make("schema" + std::to_string(++files) + ".db", StandardVault(), plain);
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        vault::SetSchemaBounds(db);
        // The statistics' rows are read once the schema (and, for a file from outside, the
        // pages) passed.
        DWORD result = vault::CheckVaultSchema(db, cause);
        if (result == 0) {
            result = vault::CheckStatisticsRows(db, cause);
        }
        sqlite3_close_v2(db);
        return result;
    };
    for (const auto& c : vaulttest::HostileSchemas()) {
        std::string cause;
        EXPECT_EQ(judge(c, cause), 13u) << c.name;
        EXPECT_FALSE(cause.empty()) << c.name;
    }
    for (const auto& c : vaulttest::GoodSchemas()) {
        std::string cause;
        EXPECT_EQ(judge(c, cause), 0u) << c.name << ": " << cause;
    }
}

// An open judges the schema before a row is read: a refused file answers 13 with its cause and
// leaves no connection, in the older format before the migration copies a row (the file is left
// as it was). Files of a vault's shapes open, in both formats.
TEST_F(VaultDatabaseTest, AnOpenRefusesAFileWhoseSchemaIsNotAVaults) {
    const auto hostile = vaulttest::HostileSchemas();
    const auto good = vaulttest::GoodSchemas();
    int files = 0;
    for (const int format : {4, 3}) {
        // A CHECK false for the stored rows, a generated column, a trigger (the older format's
        // judging is the same code for every shape: one shape there).
        for (const size_t i :
             format == 4 ? std::vector<size_t>{0, 3, 10} : std::vector<size_t>{3}) {
            SCOPED_TRACE(std::string(hostile[i].name) + ", format " + std::to_string(format));
            vaultfile::Options made = hostile[i].options;
            made.format = format;
            const std::string path =
                Make("hostile" + std::to_string(++files) + ".db", StandardVault(), made);
            const std::string bytes = vaulttest::ReadBytes(path);
            VessoryDatabase db;
            EXPECT_EQ(i % 2 == 0 ? db.OpenReadWrite(path.c_str()) : db.OpenReadOnly(path.c_str()),
                      13u);
            EXPECT_EQ(db.Handle(), nullptr);
            EXPECT_FALSE(db.RefusalCause().empty());
            EXPECT_EQ(vaulttest::ReadBytes(path), bytes);
        }
        for (const size_t i : format == 4 ? std::vector<size_t>{0, 1} : std::vector<size_t>{1}) {
            SCOPED_TRACE(std::string(good[i].name) + ", format " + std::to_string(format));
            vaultfile::Options made = good[i].options;
            made.format = format;
            const std::string path =
                Make("good" + std::to_string(++files) + ".db", StandardVault(), made);
            VessoryDatabase db;
            ASSERT_EQ(db.OpenReadWrite(path.c_str()), 0u);
            EXPECT_TRUE(db.RefusalCause().empty());
            bool valid = false;
            EXPECT_EQ(db.CheckIntegrity(valid), 0u);
            EXPECT_TRUE(valid);
        }
    }
}

// A vault as a content server of its own makes it: untyped and sized text columns, and the
// statistics of an ANALYZE it ran. It opens keyed, takes its rules (a schema change, after which
// the library reads the statistics again under the lifted bounds), serves its texts as stored
// (an untyped column keeps "007" as the text it was given), and opens again read-only.
TEST_F(VaultDatabaseTest, AVaultWithUntypedColumnsAndTheStatisticsOfAnalyzeOpensAndServes) {
    const std::string path =
        Make("analyzed.db", StandardVault(),
             {.omit = {"Content"},
              .extraSql = "CREATE TABLE Content (Key VARCHAR(255) PRIMARY KEY, Value);"
                          "INSERT INTO Content VALUES ('en-us_zero', '007'), ('en-us_k', 'v');"
                          "CREATE INDEX ContentValue ON Content (Value COLLATE NOCASE); ANALYZE;"});
    {
        VessoryDatabase db;
        ASSERT_EQ(db.OpenReadWrite(path.c_str()), 0u) << db.RefusalCause();
        CSqLiteRecordset statistics;
        ASSERT_EQ(db.Query("SELECT count(*) AS Rows FROM sqlite_stat1", statistics), 0u);
        int32_t rows = 0;
        EXPECT_EQ(statistics.GetInt("Rows", rows), 0u);
        EXPECT_GE(rows, 2);
        statistics.Close();
        ASSERT_EQ(db.Exec("CREATE TABLE IF NOT EXISTS 'ContentRules' ('Key' TEXT,'Value' "
                          "TEXT,PRIMARY KEY('Key'));"
                          "INSERT INTO ContentRules VALUES ('a.b', '1');"),
                  0u);
        bool valid = false;
        EXPECT_EQ(db.CheckIntegrity(valid), 0u);
        EXPECT_TRUE(valid);
        EXPECT_EQ(db.CheckValueLengths(), 0u);
        std::string value;
        EXPECT_EQ(GetValueByKey(db, "Content", "Key", "Value", "EN-US_ZERO", value), 0u);
        EXPECT_EQ(value, "007");
        EXPECT_EQ(db.Close(), 0u);
    }
    VessoryDatabase again;
    ASSERT_EQ(again.OpenReadOnly(path.c_str()), 0u) << again.RefusalCause();
    std::string value;
    EXPECT_EQ(GetValueByKey(again, "Content", "Key", "Value", "en-us_k", value), 0u);
    EXPECT_EQ(value, "v");
    EXPECT_EQ(GetValueByKey(again, "ContentRules", "Key", "Value", "a.b", value), 0u);
    EXPECT_EQ(value, "1");
}

// The library builds a connection's whole schema before any check can look at it. Stored
// statements it would spend hundreds of megabytes and seconds on (each of these rows costs the
// library about 250 MB and 5 s when it parses it whole), and more rows than a vault has, are
// refused before it parses more of any than a vault's statement, in a process that stays small
// (under 50 MB more than it held; 256 MB under the address sanitizer) and quick (under a second of
// processor time). Each file is opened by a process of its own, so its cost is that process's.
TEST_F(VaultDatabaseTest, SchemaRowsTooCostlyToBuildAreRefusedBeforeTheyAreBuilt) {
    constexpr size_t kFourMiB = 4 << 20;
    struct Case {
        const char* name;
        vaultfile::Options options;
        bool readWrite;  // the update's open (which may take the older format's path)
    } cases[] = {
        {"four CHECK rows of 4 MiB", vaulttest::SchemaRowsOfLongChecks(kFourMiB), true},
        {"four view rows of 4 MiB", vaulttest::SchemaRowsOfLongViews(kFourMiB), false},
        {"100,000 view rows", vaulttest::ManySchemaRows(100000), true},
        {"four CHECK rows of 4 MiB, older format", vaulttest::SchemaRowsOfLongChecks(kFourMiB),
         true},
    };
    cases[3].options.format = 3;
    int files = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            Make("costly" + std::to_string(++files) + ".db", StandardVault(), c.options);
        const OpenCost cost = MeasureOpen(path, c.readWrite);
        EXPECT_EQ(cost.result, 13u);
        EXPECT_FALSE(cost.cause.empty());
        EXPECT_GE(cost.peakGrowthKb, 0);
        // The address sanitizer pads and quarantines what the library allocates: there the bound
        // is a quarter of a gigabyte, still a quarter of what one such file cost unbounded.
        EXPECT_LT(cost.peakGrowthKb, (kSanitized ? 256 : 50) * 1024);
        EXPECT_GE(cost.cpuMicroseconds, 0);
        if (!kSanitized) {
            EXPECT_LT(cost.cpuMicroseconds, 1000000);
        }
    }
}

// The bounds a schema is read under are the allow-list's own: a vault at them opens (and its
// connection then makes and runs what a reader needs), one past them is refused.
TEST_F(VaultDatabaseTest, AVaultAtTheSchemaBoundsOpensAndOnePastThemIsRefused) {
    const auto contentOf = [](size_t bytes) {
        const std::string head = "CREATE TABLE Content (Key TEXT, Value TEXT";
        return vaulttest::OwnContent(head + std::string(bytes - head.size() - 1, ' ') + ");");
    };
    const auto indexes = [](int count) {
        std::string sql;
        for (int i = 0; i < count; ++i) {
            sql += "CREATE INDEX Key" + std::to_string(i) + " ON Content (Key);";
        }
        return vaultfile::Options{.extraSql = sql};
    };
    struct Case {
        const char* name;
        vaultfile::Options options;
        DWORD open;
        const char* key;  // a row the vault holds, and its value
        const char* value;
    } cases[] = {
        {"a statement of 1,024 bytes", contentOf(1024), 0, "k", "v"},
        {"a statement of 1,025 bytes", contentOf(1025), 13, "", ""},
        {"16 objects", indexes(14), 0, "en-us_cadence_tips", R"({"viewers":["Toast","Banner"]})"},
        {"17 objects", indexes(15), 13, "", ""},
    };
    int files = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            Make("bound" + std::to_string(++files) + ".db", StandardVault(), c.options);
        VessoryDatabase db;
        ASSERT_EQ(db.OpenReadOnly(path.c_str()), c.open) << db.RefusalCause();
        if (c.open != 0) {
            EXPECT_FALSE(db.RefusalCause().empty());
            continue;
        }
        std::string value;
        EXPECT_EQ(GetValueByKey(db, "Content", "Key", "Value", c.key, value), 0u);
        EXPECT_EQ(value, c.value);
        CSqLiteRecordset rs;
        const std::string longQuery =
            "SELECT length(zeroblob(4194304)) AS n" + std::string(2000, ' ');
        EXPECT_EQ(db.Query(longQuery.c_str(), rs), 0u);
        int32_t n = 0;
        EXPECT_EQ(rs.GetInt("n", n), 0u);
        EXPECT_EQ(n, 4194304);
    }
}

// A value longer than a connection reads could never be served, and a lookup that meets it
// fails: such a file is refused before it is installed. A value at the limit reads.
TEST_F(VaultDatabaseTest, AValueLongerThanAConnectionReadsIsRefused) {
    // A text (or blob) of 4 MiB and the given bytes more, made in SQL.
    const auto longText = [](int more) {
        return "replace(hex(zeroblob(2097152)), '00', 'ab') || '" + std::string(more, 'x') + "'";
    };
    const auto row = [](const std::string& table, const std::string& key,
                        const std::string& value) {
        return vaultfile::Options{.extraSql = "INSERT INTO " + table + " (Key, Value) VALUES (" +
                                              key + ", " + value + ");"};
    };
    struct Case {
        const char* name;
        vaultfile::Options options;
        DWORD checked;
        const char* table;  // the table the cause names
    } cases[] = {
        {"Content value of 4 MiB", row("Content", "'big'", longText(0)), 0, ""},
        {"Content value of 4 MiB + 1", row("Content", "'big'", longText(1)), 13, "Content"},
        {"Resources value of 4 MiB + 1", row("Resources", "'{big}'", longText(1)), 13, "Resources"},
        {"Content key of 4 MiB + 1", row("Content", longText(1), "'v'"), 13, "Content"},
        {"Content blob of 4 MiB + 1", row("Content", "'big'", "CAST(" + longText(1) + " AS BLOB)"),
         13, "Content"},
    };
    int files = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            Make("long" + std::to_string(++files) + ".db", StandardVault(), c.options);
        VessoryDatabase db;
        ASSERT_EQ(db.OpenReadWrite(path.c_str()), 0u);
        EXPECT_EQ(db.CheckValueLengths(), c.checked);
        EXPECT_NE(db.RefusalCause().find(c.table), std::string::npos) << db.RefusalCause();
        EXPECT_EQ(db.RefusalCause().empty(), c.checked == 0);
    }
    VessoryDatabase closed;
    EXPECT_EQ(closed.CheckValueLengths(), 4054u);
}

// Whatever the connection is given to run, the file's own SQL stays off: a trigger or view made
// after the open never runs, the schema cannot be written, and no value past the length limit
// is made.
TEST_F(VaultDatabaseTest, AConnectionRunsNoSqlOfTheFileAndMakesNoHugeValue) {
    const std::string path = Make("app.db", StandardVault());
    VessoryDatabase db;
    ASSERT_EQ(db.OpenReadWrite(path.c_str()), 0u);
    ASSERT_EQ(db.Exec("CREATE TABLE Log (n INTEGER);"
                      "CREATE TRIGGER Logged AFTER INSERT ON Content BEGIN "
                      "INSERT INTO Log VALUES (1); END;"
                      "CREATE VIEW Everything AS SELECT * FROM Content;"),
              0u);
    EXPECT_EQ(db.ExecBound("INSERT INTO Content (Key, Value) VALUES (?1, ?2)", {"k", "v"}), 0u);
    CSqLiteRecordset rs;
    ASSERT_EQ(db.Query("SELECT count(*) AS Logged FROM Log", rs), 0u);
    int32_t logged = -1;
    EXPECT_EQ(rs.GetInt("Logged", logged), 0u);
    EXPECT_EQ(logged, 0);  // the trigger never ran
    rs.Close();
    EXPECT_EQ(db.Query("SELECT * FROM Everything", rs), 4313u);
    rs.Close();
    db.Exec("PRAGMA writable_schema = ON");
    EXPECT_EQ(db.Exec("UPDATE sqlite_master SET sql = 'x' WHERE name = 'Logged'"), 4313u);
    EXPECT_EQ(db.Query("SELECT length(zeroblob(4194304)) AS n", rs), 0u);
    rs.Close();
    EXPECT_EQ(db.Query("SELECT length(zeroblob(4194305)) AS n", rs), 4313u);
    rs.Close();
    // And the file, with its new trigger, view and table, is no vault any more.
    ASSERT_EQ(db.Close(), 0u);
    EXPECT_EQ(db.OpenReadOnly(path.c_str()), 13u);
}

// The progress check is asked while a statement runs, and a false answer ends it.
TEST_F(VaultDatabaseTest, AFalseProgressCheckEndsAStatementThatWouldNotEnd) {
    const std::string path = Make("app.db", StandardVault());
    int questions = 0;
    VessoryDatabase db;
    db.SetProgressCheck([&] { return ++questions < 10; });
    ASSERT_EQ(db.OpenReadWrite(path.c_str()), 0u);
    questions = 0;
    CSqLiteRecordset rs;
    EXPECT_EQ(db.Query("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) "
                       "SELECT count(*) AS Rows FROM c",
                       rs),
              4313u);
    EXPECT_EQ(questions, 10);
}

}  // namespace
