/*
 * Checks the SQLCipher build linked into the tests: its reported versions, that a keyed database
 * reopens only with the same key, and that the file it writes doesn't start with the plain SQLite
 * header. Each test gets its own temporary directory from SetUp, removed with its contents in
 * TearDown.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class TempDb : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/zel-sqlcipher-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so templ then holds the new directory's path.
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        path_ = (dir_ / "vault.db").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // EXPECT rather than ASSERT, since gtest's ASSERT can only return from a void function; a
    // failed open still returns the handle.
    static sqlite3* Open(const std::string& path, const std::string& key) {
        sqlite3* db = nullptr;
        EXPECT_EQ(
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
        EXPECT_EQ(sqlite3_key(db, key.data(), static_cast<int>(key.size())), SQLITE_OK);
        return db;
    }

    // Text of the first column of the first row, or empty; rc gets the prepare error, or else
    // step's result, such as SQLITE_ROW.
    static std::string QueryText(sqlite3* db, const char* sql, int* rc = nullptr) {
        sqlite3_stmt* stmt = nullptr;
        int result = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        std::string out;
        if (result == SQLITE_OK) {
            result = sqlite3_step(stmt);
            if (result == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(stmt, 0);
                out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
            }
        }
        sqlite3_finalize(stmt);
        if (rc != nullptr) {
            *rc = result;
        }
        return out;
    }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(TempDb, ReportsCipherVersion455) {
    sqlite3* db = Open(path_, "passphrase");
    // rfind at position 0 is 0 only when the text starts with the version.
    EXPECT_EQ(QueryText(db, "PRAGMA cipher_version;").rfind("4.5.5", 0), 0u);
    EXPECT_STREQ(sqlite3_libversion(), "3.42.0");
    sqlite3_close(db);
}

TEST_F(TempDb, KeyedDatabaseReopensWithItsKeyOnly) {
    sqlite3* db = Open(path_, "correct horse");
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE Content(id INTEGER, body TEXT);"
                           "INSERT INTO Content VALUES(1, 'hello vault');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    db = Open(path_, "correct horse");
    EXPECT_EQ(QueryText(db, "SELECT body FROM Content WHERE id = 1;"), "hello vault");
    sqlite3_close(db);

    db = Open(path_, "wrong horse");
    int rc = SQLITE_OK;
    QueryText(db, "SELECT body FROM Content WHERE id = 1;", &rc);
    // sqlite3_key accepted the wrong key in Open; the failure shows only when the first read can't
    // decrypt the page.
    EXPECT_EQ(rc, SQLITE_NOTADB);
    sqlite3_close(db);
}

TEST_F(TempDb, FileOnDiskIsNotPlainSqlite) {
    sqlite3* db = Open(path_, "k");
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES('secret-text');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    FILE* f = std::fopen(path_.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char header[16] = {};
    ASSERT_EQ(std::fread(header, 1, sizeof(header), f), sizeof(header));
    std::fclose(f);
    // 15 bytes: the text without its NUL.
    EXPECT_NE(std::string(header, 15), "SQLite format 3");
}

}  // namespace
