#include "modules/vault/store/MessageContentRules.h"

#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"

namespace Messaging {

namespace {

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS 'ContentRules' ('Key' TEXT,'Value' TEXT,PRIMARY KEY('Key'));";
constexpr char kInsertRule[] = "INSERT INTO \"ContentRules\" (\"Key\", \"Value\") VALUES (?1, ?2)";
constexpr char kSelectRules[] = "SELECT * FROM \"ContentRules\"";

}  // namespace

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
    CSqLiteRecordset recordset;
    if (const DWORD error = database_->Query(kSelectRules, recordset); error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to query RULES table. Error: %d",
                error);
        return error;
    }
    if (recordset.IsEOF()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"RULES table found empty.");
        return 0;
    }
    while (!recordset.IsEOF()) {
        std::u16string key;
        std::u16string value;
        if (recordset.GetWString("Key", key) != 0) {
            ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to get key column value");
            return vault::kErrorStatement;
        }
        if (recordset.GetWString("Value", value) != 0) {
            ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to get value column value");
            return vault::kErrorStatement;
        }
        rules.emplace(std::move(key), std::move(value));
        if (recordset.MoveNext() != 0) {
            ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to skip to next record");
            return vault::kErrorStatement;
        }
    }
    return 0;
}

}  // namespace Messaging
