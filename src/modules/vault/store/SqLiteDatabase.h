// The encrypted vault database: one SQLite connection over a file encrypted page by page,
// keyed with the machine's vault passphrase on every open. Paths and SQL are UTF-8; every
// operation answers a Win32-style error number (0 success) and nothing is logged here.
//
// SQL text given to Query and Exec is the code's own; values from outside go through the bound
// forms (QueryBound, ExecBound), never into the text. A vault file comes from outside, so it runs
// no SQL of its own either: an open refuses a file whose schema is not a vault's (VaultSchema.h)
// before any statement reads a row of it, and every connection has triggers and views switched
// off, does not trust the schema's functions, makes and reads no value longer than a message
// needs, and is defensive (no statement writes the schema or the file behind the library's
// back). Until the schema passed, the connection reads it under tighter bounds still (no text
// longer than a vault's statement, a step budget), so the library's own reading of a file's
// schema costs no more than a vault's would. A file from outside (the update's open) then has
// its pages shown sound (PageCheck.h: each page visited once) before any statement reads a row
// of any other table; a vault installed after that check opens without it. The library is built
// thread-safe in its serialized mode, so several threads may read through one open object, each
// with its own recordset; opening and closing are not safe against concurrent use of the same
// object (Interrupt is).
//
// What a read costs does not depend on what the file holds: every connection sets its own page
// cache (kPageCacheKiB; a file's header asking for a million pages decides nothing), and once a
// connection's checks passed its progress handler stays, so a request's statements run under
// the step budget the reader gives them (StartRequestBudget). The key look-up goes through the
// vault's own index where the file has it (KeyLookup.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include "modules/vault/store/SqLiteRecordset.h"
#include "modules/vault/store/StatementCache.h"

struct sqlite3;

namespace vault {

// The page cache of every vault connection, in KiB: a few hundred of a key look-up's pages and
// the schema; the file's header does not choose it.
inline constexpr int kPageCacheKiB = 2048;
// The steps of the library's virtual machine a request's statements may take in all: a key
// look-up through the vault's index takes some dozens on the largest file the download limit
// allows, reading the content rules (at most 65 rows) about a thousand, and reading Resources
// up to where the collation's own bound stops it (8,193 rows) some 40,000. Past the budget the
// request is answered with no content.
inline constexpr int kRequestSteps = 65536;

}  // namespace vault

class CSqLiteDatabase {
public:
    CSqLiteDatabase() = default;
    CSqLiteDatabase(const CSqLiteDatabase&) = delete;
    CSqLiteDatabase& operator=(const CSqLiteDatabase&) = delete;
    // Closes an open handle (a failed close leaves it).
    virtual ~CSqLiteDatabase();

    // Opens an existing file with the flags and keys it: 1247 already open, 123 null or empty
    // path, 2 no file at the path (nothing is created), 1631 the library refused, 6001 the
    // passphrase could not be read or applied, 4313 the file is not a vault this passphrase
    // opens (or its format could not be brought up to date, or a statement was ended), 13 the
    // file's schema is not a vault's, 1392 its pages are not sound, 112 bringing its format up to
    // date would take more than the migration's room (RefusalCause says why for 13 and 1392).
    // fromOutside: the file's pages are checked (PageCheck.h) after its schema and before the
    // statistics' rows are read. A file in an older format always has its pages checked: its
    // migration copies every row (into "<path>-migrated", within the migration's room, which
    // then replaces the file; a read-only open answers 4313). Only a 0 leaves a connection: any
    // failure closes it, the copy's file with it.
    DWORD Open(const char* path, int flags, bool fromOutside);
    // Why the last open answered 13 or 1392: the first object of the file's schema that is not a
    // vault's, or the first finding of the page check. Empty after any other answer.
    const std::string& RefusalCause() const { return refusal_; }
    // Ends the statement running on the connection now (the library's interrupt, which also ends
    // a step that asks no progress question, such as a count); from any thread. A statement
    // started afterwards is not ended: the progress check is what stops those.
    void Interrupt();

    sqlite3* Handle() const { return db_; }

    // Asked every few thousand steps of every statement of the connections opened afterwards
    // (the open's own format migration among them); a false answer ends the statement, which
    // then fails. None: statements run to their end.
    void SetProgressCheck(std::function<bool()> keepGoing);
    // Starts a request on the open connection: the statements run until EndRequestBudget may
    // take this many steps in all (counted every few hundred; at least one count), and the one
    // under way when they are spent ends and fails. From the thread that runs the request, which
    // holds the connection for its whole length.
    void StartRequestBudget(int steps);
    // Ends the request's budget; whether the budget ended a statement.
    bool EndRequestBudget();
    // Whether the open file holds the vault's own key index (KeyLookup.h), as checked at the open
    // or made by AddKeyIndex.
    bool HasKeyIndex() const { return keyIndex_; }
    // Asked once, right before an open's format migration writes its copy: the bytes the copy
    // may take (the library fails the write past them, and the open answers 112). None: no bound
    // but the library's own.
    void SetMigrationRoom(std::function<ULONGLONG()> bytes);
    const std::shared_ptr<vault::StatementCache>& Statements() const { return statements_; }

protected:
    // Opens the resolved path with the flags and keys the connection (1631, 6001 as Open).
    DWORD OpenKeyed(const std::string& native, int flags);
    // Closes the connection: 0, or 1287 when the library refuses (the handle is kept).
    DWORD CloseHandle();
    // Applies the machine's vault passphrase to the connection: 0 or 6001.
    DWORD ApplyPassphrase();
    // What every new connection starts with: no triggers, no views, no trust in the schema,
    // defensive mode, the schema bounds (vault::SetSchemaBounds) with a step budget, and the
    // progress check.
    void RestrictConnection();
    // Lifts the schema bounds and the step budget: the length limit of a value, and the progress
    // check alone.
    void LiftBounds();
    // Open once the path is known to name a file: the connection stays open after a failure
    // (Open closes it).
    DWORD OpenChecked(const std::string& native, int flags, bool fromOutside);
    // Whether the key (and the format the connection is set to) read the file's first page.
    bool ReadsWithItsKey();
    // Judges the open file's schema under the bounds: 0, 13 (a budget spent is a refusal), 4313.
    DWORD JudgeSchema();
    // Judges the open file: its schema, its pages when asked, then the statistics' rows; 0 with
    // the bounds lifted, or the first failure (13, 1392, 4313).
    DWORD CheckOpenFile(bool checkPages);
    // Opens the file on a connection set to the first older format that reads it: 0, or 4313
    // when none does (no connection is left then).
    DWORD OpenOlderFormat(const std::string& native, int flags);
    // Copies the checked older-format file into the current format within the migration's room
    // and puts the copy in its place; the connection is closed in every case, and a failed copy
    // removed. 0, 112, 6001 or 4313.
    DWORD Migrate(const std::string& native);
    // Attaches the copy, bounded to the pages, and exports the file into it: 0, 112, 6001, 4313.
    DWORD ExportTo(const std::string& copy, ULONGLONG pages);

    // Sets the connection's own page cache (kPageCacheKiB): 0 or 4313.
    DWORD SetPageCache();

    // What the progress handler asks: the questions left of the schema's step budget (-1 none
    // left to count once the schema passed), those left of the request's budget (-1 no request
    // counted), then the progress check.
    struct ProgressGate {
        const std::function<bool()>* keepGoing = nullptr;
        int questionsLeft = -1;
        bool spent = false;  // the budget ended a statement
        int requestQuestionsLeft = -1;
        bool requestSpent = false;  // the request's budget ended a statement
    };
    static int AskProgressGate(void* gate);

    sqlite3* db_ = nullptr;
    // Held while the handle changes and while Interrupt uses it.
    std::mutex handleMutex_;
    std::function<bool()> keepGoing_;
    std::function<ULONGLONG()> migrationRoom_;
    ProgressGate gate_;
    bool keyIndex_ = false;
    std::string refusal_;
    // The connection's statements between uses; recordsets hold it too, so a statement given
    // back after the object is gone still finds it.
    std::shared_ptr<vault::StatementCache> statements_ = std::make_shared<vault::StatementCache>();
};

class CVessoryDatabase : public CSqLiteDatabase {
public:
    ~CVessoryDatabase() override;
};

class VessoryDatabase : public CVessoryDatabase {
public:
    ~VessoryDatabase() override;

    // Makes a new keyed file: 1247 already open, 123 null or empty path, 80 the file exists,
    // 1631 the library refused, 6001 the passphrase could not be applied.
    virtual DWORD Create(const char* path);
    virtual DWORD OpenReadOnly(const char* path);
    virtual DWORD OpenReadWrite(const char* path);
    // Both server tables present: valid true and 0; 1168 when one is missing; else the error of
    // the table check.
    virtual DWORD CheckIntegrity(bool& valid);
    // Reads every row of the vault's tables as a reader would: 0 when each value reads; 13 when
    // one is longer than a connection reads (no reader could ever get it, and a lookup that
    // meets it fails), RefusalCause saying where; 4054 not open; 4313 on any other failure.
    // Costs a read of the whole file: meant for a file before it is installed.
    virtual DWORD CheckValueLengths();
    // Brings the open read-write file to the shape the key look-up needs: the vault's own index
    // on Content's Key (KeyLookup.h), within roomBytes more of the file, and the schema judged
    // again with it. 0; 112 when the index does not fit the room, 13 when the schema with it is
    // not a vault's (RefusalCause says why for both); 4054 not open; 4313 on any other failure.
    virtual DWORD AddKeyIndex(ULONGLONG roomBytes);
    // 0 when nothing is open or the handle was released; 1287 when the library refuses.
    virtual DWORD Close();
    // Whether a table of that name exists, letter case ignored: 4054 not open, 87 null or
    // empty name, 4313 when the schema cannot be read.
    virtual DWORD IsTableExists(const char* table, bool& exists);
    // Prepares the text into the recordset (its old statement closed first) and steps once:
    // 4054 not open, 4313 when the text does not prepare or the step fails.
    virtual DWORD Query(const char* sql, CSqLiteRecordset& recordset);
    // Runs the text: 4054 not open, 87 null or empty, 4313 when it fails.
    virtual DWORD Exec(const char* sql);
    // As Query, with the texts bound in order to the parameters ?1, ?2, ….
    virtual DWORD QueryBound(const char* sql, const std::vector<std::string>& texts,
                             CSqLiteRecordset& recordset);
    // As Exec, for one statement with bound texts, run to its end.
    virtual DWORD ExecBound(const char* sql, const std::vector<std::string>& texts);
};

namespace vault {

// The text as an SQL identifier: in double quotes, each inner double quote doubled.
std::string QuoteIdentifier(const std::string& name);

}  // namespace vault

// The value column of the row whose key column equals the key lower-cased: 0 with the value,
// 0 with the value untouched when no row matches, 4054 not open, 4313 on any statement
// failure. Table and column names are quoted as identifiers; the key is bound. Content's Key
// is looked up through the vault's own index when the file holds it (KeyLookup.h).
DWORD GetValueByKey(VessoryDatabase& database, const std::string& table,
                    const std::string& keyColumn, const std::string& valueColumn,
                    const std::string& key, std::string& value);

// Opens the whole table into the recordset, standing on its first row: 4054 not open, 4313
// when the statement fails.
DWORD OpenTable(VessoryDatabase& database, const std::string& table, CSqLiteRecordset& recordset);
