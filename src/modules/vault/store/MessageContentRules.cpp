/*
 * Manages the ContentRules table of a vault file through the shared VessoryDatabase.
 * CreateContentRulesTable makes the table, and PopulateContentRules writes a map into it.
 * CheckContentRules and LoadCacheIntegrityValueFromRules read it back with kSelectContentRules
 * through ScanContentRules, which tallies into one ContentRulesScan. Both readers therefore apply
 * the same row and byte bound. CheckContentRules seeds the tally with the rules about to be added,
 * so the bound covers the table as it will be after it is populated.
 */
#include "modules/vault/store/MessageContentRules.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/exception/QnException.h"
#include "foundation/HelperFunctions.h"

namespace Messaging {

namespace {

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS 'ContentRules' ('Key' TEXT,'Value' TEXT,PRIMARY KEY('Key'));";
constexpr char kInsertRule[] = "INSERT INTO \"ContentRules\" (\"Key\", \"Value\") VALUES (?1, ?2)";

// A count as the log's 32-bit number.
DWORD Count(size_t count) {
    // Saturates rather than truncates: a size_t above the largest DWORD is logged as that largest
    // value instead of wrapping to a small number.
    return static_cast<DWORD>(std::min<size_t>(count, std::numeric_limits<DWORD>::max()));
}

}  // namespace

DWORD ScanContentRules(CSqLiteRecordset& recordset, ContentRulesScan& scan, ContentRulesMap* rules,
                       bool stopAtNotText) {
    while (!recordset.IsEOF()) {
        int32_t isText = 0;
        std::string key;
        std::string value;
        // A failed read of any of the three columns ends the scan with kErrorStatement and leaves
        // scan as counted up to the previous row.
        if (recordset.GetInt("IsText", isText) != 0 || recordset.GetString("Key", key) != 0 ||
            recordset.GetString("Value", value) != 0) {
            return vault::kErrorStatement;
        }
        const size_t bytes = key.size() + value.size();
        // The bound is tested before the row is counted, so a row past it never enters scan. The
        // first test guarantees the subtraction cannot wrap, and the difference form keeps the sum
        // from overflowing. Example: with 65,000 bytes counted, a 600-byte row fails because 600 >
        // 65,536 - 65,000 = 536. With 64 rows counted, the 65th row fails whatever its size.
        if (scan.rows >= kMaxContentRules || scan.bytes > kMaxContentRulesBytes ||
            bytes > kMaxContentRulesBytes - scan.bytes) {
            scan.pastBound = true;
            return 0;
        }
        // The row is counted before its text test, so a row that is not text still holds its place
        // in scan.rows; CheckContentRules uses that count to name the row's position.
        ++scan.rows;
        scan.bytes += bytes;
        std::optional<std::u16string> wideKey;
        std::optional<std::u16string> wideValue;
        // The value is converted only when the row is flagged as text and its key converted. So
        // wideValue stays empty for a non-text flag, a bad key or a bad value, and the single test
        // below covers all three cases.
        if (isText != 0 && (wideKey = helper::TryToWString(key))) {
            wideValue = helper::TryToWString(value);
        }
        if (!wideValue) {
            ++scan.notText;
            // Returns with this row already counted in both rows and notText.
            if (stopAtNotText) {
                return 0;
            }
        } else if (rules != nullptr) {
            rules->emplace(std::move(*wideKey), std::move(*wideValue));
        }
        if (recordset.MoveNext() != 0) {
            return vault::kErrorStatement;
        }
    }
    return 0;
}

DWORD CMessageContentRules::CreateContentRulesTable() {
    constexpr char16_t kFunction[] = u"Messaging::CMessageContentRules::CreateContentRulesTable";
    if (!database_) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Invalid db handle");
        return 0;
    }
    if (const DWORD error = database_->Exec(kCreateTable); error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to create ContentRules table %d",
                error);
        return error;
    }
    bool exists = false;
    const DWORD error = database_->IsTableExists(kContentRulesTable, exists);
    if (error != 0 || !exists) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to create ContentRules table %d",
                error);
    }
    return error;
}

DWORD CMessageContentRules::PopulateContentRules(const ContentRulesMap& rules) {
    constexpr char16_t kFunction[] = u"Messaging::CMessageContentRules::PopulateContentRules";
    if (!database_) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Invalid db handle");
        return 0;
    }
    if (const DWORD error = database_->Exec("BEGIN TRANSACTION"); error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to begin transaction to write content rules %d", error);
        return error;
    }
    for (const auto& [key, value] : rules) {
        const DWORD error =
            database_->ExecBound(kInsertRule, {helper::ToUTF8(key), helper::ToUTF8(value)});
        if (error != 0) {
            ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to execute insert query %d", error);
            return error;
        }
    }
    if (const DWORD error = database_->Exec("END TRANSACTION"); error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to end transaction %d", error);
        return error;
    }
    return 0;
}

DWORD CMessageContentRules::CheckContentRules(const ContentRulesMap& adding, std::string& cause) {
    constexpr char16_t kFunction[] = u"Messaging::CMessageContentRules::CheckContentRules";
    cause.clear();
    if (!database_) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Invalid db handle");
        return ERROR_INVALID_PARAMETER;
    }
    ContentRulesScan scan;
    // Seeded with the rules to add, measured in the UTF-8 that PopulateContentRules will store, so
    // the scan below counts on from them.
    scan.rows = adding.size();
    for (const auto& [key, value] : adding) {
        scan.bytes += helper::ToUTF8(key).size() + helper::ToUTF8(value).size();
    }
    const std::string bound = std::to_string(kMaxContentRules) + " rows or " +
                              std::to_string(kMaxContentRulesBytes) + " bytes";
    // Only the added rules are tested here, and with >, so exactly 64 rules pass; the scan then
    // stops at the first table row that would make 65. Example: adding 60 rules lets four table
    // rows through and stops at the fifth.
    if (scan.rows > kMaxContentRules || scan.bytes > kMaxContentRulesBytes) {
        cause = "the content rules to add pass the bound of the table (" + bound + ")";
        return kErrorRulesRefused;
    }
    bool exists = false;
    if (const DWORD error = database_->IsTableExists(kContentRulesTable, exists); error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"IsTableExists failed. Error Code: %ld", error);
        return error;
    }
    if (!exists) {
        return 0;
    }
    CSqLiteRecordset recordset;
    DWORD error = database_->Query(kSelectContentRules, recordset);
    if (error == 0) {
        error = ScanContentRules(recordset, scan, nullptr, true);
    }
    if (error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to read the ContentRules table %d",
                error);
        return error;
    }
    if (scan.notText != 0) {
        // scan.rows holds the added rules plus every table row up to and including the one that is
        // not text, so the difference is that row's 1-based place. Example: adding 3 rules and
        // failing at the table's fifth row gives 8 - 3 = 5.
        cause = "the table ContentRules holds a row that is not UTF-8 text (row " +
                std::to_string(scan.rows - adding.size()) + ")";
    } else if (scan.pastBound) {
        cause = "the table ContentRules holds more than " + bound + " with the rules added";
    }
    return cause.empty() ? 0 : kErrorRulesRefused;
}

DWORD CMessageContentRules::LoadCacheIntegrityValueFromRules(ContentRulesMap& rules) {
    constexpr char16_t kFunction[] =
        u"Messaging::CMessageContentRules::LoadCacheIntegrityValueFromRules";
    if (!database_) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Invalid db handle");
        return ERROR_INVALID_PARAMETER;
    }
    bool exists = false;
    if (const DWORD error = database_->IsTableExists(kContentRulesTable, exists); error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"IsTableExists failed. Error Code: %ld", error);
        return error;
    }
    if (!exists) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Rules table does not exists");
        return kErrorNoRulesTable;
    }
    ContentRulesScan scan;
    CSqLiteRecordset recordset;
    DWORD error = database_->Query(kSelectContentRules, recordset);
    if (error == 0) {
        error = ScanContentRules(recordset, scan, &rules, false);
    }
    if (error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to query RULES table. Error: %d",
                error);
        return error;
    }
    if (scan.notText != 0) {
        // Once for the whole table: a report a row would cost a request as much again.
        LogException(u"MessageContentRules", kFunction, __LINE__, u"12000008", u"Error",
                     u"%lu rows of the ContentRules table are not UTF-8 text; they were left out",
                     Count(scan.notText));
    }
    // rules already holds the rows read before the bound, and the caller receives them together
    // with the refusal.
    if (scan.pastBound) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"The ContentRules table holds more than %lu rows or %lu bytes; read no further",
                Count(kMaxContentRules), Count(kMaxContentRulesBytes));
        return kErrorRulesRefused;
    }
    if (scan.rows == 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"RULES table found empty.");
    }
    return 0;
}

}  // namespace Messaging
