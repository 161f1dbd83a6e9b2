// The content rules of a vault file: the enrollment values the file was installed for, kept in
// its ContentRules table (Key, Value). Written into a downloaded file before it is installed,
// read back from the installed file by the cache audit.
#pragma once

#include <memory>

#include <windows.h>

#include "helpers/ZelHelper.h"
#include "modules/vault/store/SqLiteDatabase.h"

namespace Messaging {

// Dotted enrollment key to value; keys compare without regard to letter case.
using ContentRulesMap = zelhelper::FlatTextMap;

inline constexpr char kContentRulesTable[] = "ContentRules";
// What LoadCacheIntegrityValueFromRules answers for a file without the table.
inline constexpr DWORD kErrorNoRulesTable = ERROR_RESOURCE_NOT_PRESENT;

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
    // Every rule of the table: 0 (also for an empty table), 4316 without the table, 87 without
    // a database, else the error.
    virtual DWORD LoadCacheIntegrityValueFromRules(ContentRulesMap& rules);

private:
    std::shared_ptr<VessoryDatabase> database_;
};

}  // namespace Messaging
