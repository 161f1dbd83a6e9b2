// The content rules of a vault file: the enrollment values the file was installed for, kept in
// its ContentRules table (Key, Value). Written into a downloaded file before it is installed,
// read back from the installed file by the cache audit of every content request.
//
// The table holds the values of the policy's cache-integrity keys: a few dotted names, each with
// a short value. A downloaded file may carry a ContentRules table of its own, which the install
// keeps and adds its rules to; so the table is taken only within a bound fit for a policy's keys,
// and only when every row reads as text:
// - kMaxContentRules rows: a policy names a handful of keys; 64 is room to spare, and reading 64
//   rows costs a request well under a millisecond. 100,000 rows of a file's own cost a request
//   seconds and, for rows that are not UTF-8, a report each.
// - kMaxContentRulesBytes of keys and values together (UTF-8): a kilobyte a row. A file's own
//   values of megabytes cost a request tens of milliseconds each.
// - every key and value is text and valid UTF-8 (a NULL is empty text): a row that is not never
//   matches an enrollment value (the audit compares UTF-16 text), and would cost a report each
//   time it is read.
// The bound covers the file's own rows and the rules the install adds together, so the installed
// table a request reads is within it. An install refuses a file whose table is not
// (CheckContentRules), before anything is written into it. A request reads the table under the
// same bound and stops at the first row past it, so it reads at most the bound and that one row
// (itself no longer than the connection's value limit), whatever a vault installed before the
// bound held; its rows that are not text are left out and reported once for the request.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <windows.h>

#include "helpers/ZelHelper.h"
#include "modules/vault/store/SqLiteDatabase.h"

namespace Messaging {

// Dotted enrollment key to value; keys compare without regard to letter case.
using ContentRulesMap = zelhelper::FlatTextMap;

inline constexpr char kContentRulesTable[] = "ContentRules";
// What LoadCacheIntegrityValueFromRules answers for a file without the table.
inline constexpr DWORD kErrorNoRulesTable = ERROR_RESOURCE_NOT_PRESENT;
// The most rows and bytes (keys and values, UTF-8) the table may hold: see above.
inline constexpr size_t kMaxContentRules = 64;
inline constexpr size_t kMaxContentRulesBytes = size_t{64} << 10;
// A table past the bound, or with a row that is not text: refused (the number of a refused
// schema, vault::kErrorSchemaRefused).
inline constexpr DWORD kErrorRulesRefused = ERROR_INVALID_DATA;

// What one reading of the table found, counted on from what it held before (the rules an
// install adds).
struct ContentRulesScan {
    size_t rows = 0;
    size_t bytes = 0;
    size_t notText = 0;      // rows whose key or value is not text, or not UTF-8
    bool pastBound = false;  // the reading stopped at the first row that would pass the bound
};
// The statement that reads the table for ScanContentRules. Whether both values read as text
// comes first: a NULL reads as empty text (the table's columns are TEXT, and such files were
// served), but a value of another type (a BLOB, a number) would read as text made from it.
inline constexpr char kSelectContentRules[] =
    "SELECT typeof(\"Key\") IN ('text', 'null') AND typeof(\"Value\") IN ('text', 'null') AS "
    "\"IsText\", \"Key\", \"Value\" FROM \"ContentRules\"";
// Reads the rows of a recordset over kSelectContentRules, standing on its first row, until it
// ends or the next row would pass the bound, adding the rows that are text to rules (when
// given) and counting the others; with stopAtNotText, stops after the first of those. 0, or
// 4313 when a row cannot be read.
DWORD ScanContentRules(CSqLiteRecordset& recordset, ContentRulesScan& scan, ContentRulesMap* rules,
                       bool stopAtNotText);

class CMessageContentRules {
public:
    explicit CMessageContentRules(std::shared_ptr<VessoryDatabase> database)
        : database_(std::move(database)) {}
    virtual ~CMessageContentRules() = default;

    // Creates the table when missing: 0 or the error (0, logged, without a database).
    virtual DWORD CreateContentRulesTable();
    // Inserts every rule inside one transaction; the values are bound, so any text is stored
    // as it is. A failed insert (a key already in the table) ends with its error and leaves the
    // transaction open: closing the database discards it. 0, logged, without a database.
    virtual DWORD PopulateContentRules(const ContentRulesMap& rules);
    // Whether the table a downloaded file holds may be kept with the rules added to it: 0 when
    // there is no table, or when every row is text (UTF-8) and its rows with the rules are
    // within kMaxContentRules and kMaxContentRulesBytes; 13 with the cause otherwise (the table
    // is read up to the first row that shows it); 87 without a database, else the error.
    virtual DWORD CheckContentRules(const ContentRulesMap& adding, std::string& cause);
    // Every rule of the table, read under the bound: 0 (also for an empty table), 4316 without
    // the table, 13 when the table passes the bound (rules then holds what was read before it),
    // 87 without a database, else the error. A row that is not text (UTF-8) is left out; such
    // rows are reported once a call, however many there are.
    virtual DWORD LoadCacheIntegrityValueFromRules(ContentRulesMap& rules);

private:
    std::shared_ptr<VessoryDatabase> database_;
};

}  // namespace Messaging
