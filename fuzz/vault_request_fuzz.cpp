// Runs the vault module's readers of bus requests on arbitrary payloads. The first byte chooses
// how the rest becomes UTF-16 (bit 0 as in FuzzSupport.h) and, in bits 1 to 3, the request: the
// content query and its dynamic content, the viewer types question, the vault audit with the
// runner arguments built from it, the category status and the live message (no facilitator is
// at hand, so these two end after reading the request); and, for 7, a vault's schema: the rest
// is SQL that makes a file, as a publisher would, whose schema the vault then judges under the
// bounds a vault's connection reads a schema under (its memory stays small, whatever the rows);
// a file that passes has its ContentRules read as an install and a request read them, and its
// Resources collated as a request collates them, each within its bound.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "FuzzSupport.h"
#include "VaultFiles.h"
#include "foundation/UtilityFunctions.h"
#include "messaging/product/ZelRegistry.h"
#include "modules/vault/module/CVessoryFacadeShim.h"
#include "modules/vault/module/CVessoryModuleImpl.h"
#include "modules/vault/module/RunnerArguments.h"
#include "modules/vault/store/MessageContentCollator.h"
#include "modules/vault/store/MessageContentRules.h"
#include "modules/vault/store/PageCheck.h"
#include "modules/vault/store/VaultSchema.h"

using zelfuzz::Check;

namespace {

// What an audit of an attached vault (whose application id is a valid one) gives the runner never
// holds a quote or a line break, so it stays the arguments it was built as.
void CheckRunnerArguments(const CacheIntegrityRequest& request) {
    if (!Messaging::Utilities::IsValidApplicationId(request.appid)) {
        return;
    }
    for (const std::vector<std::u16string>& keys :
         {std::vector<std::u16string>{}, std::vector<std::u16string>{request.hobrincmdlinearg}}) {
        std::u16string arguments;
        if (vault::BuildRunnerArguments(request.appid, request.hobrincmdlinearg, keys, arguments) ==
            0) {
            Check(arguments.find_first_of(u"\"\r\n") == std::u16string::npos);
        }
    }
}

// Judging a schema has the vault's step budget: questions every 64 steps, as a vault's
// connection asks them until its schema passed.
constexpr int kJudgingProgressSteps = 64;
int StopJudging(void* questions) {
    return ++*static_cast<int*>(questions) > vault::kSchemaCheckSteps / kJudgingProgressSteps ? 1
                                                                                              : 0;
}

// The most memory the library may take to read and judge a schema under its bounds: the
// schema rows it builds before the step budget ends them, each no longer than a vault's
// statement. One long stored statement read whole would cost it hundreds of megabytes.
constexpr sqlite3_int64 kMaxJudgingMemory = 32 << 20;

// The opcodes of the statement's program, or none when it does not prepare.
std::vector<std::string> Opcodes(sqlite3* db, const std::string& sql) {
    std::vector<std::string> opcodes;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, ("EXPLAIN " + sql).c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* opcode = sqlite3_column_text(statement, 1);
            opcodes.emplace_back(opcode != nullptr ? reinterpret_cast<const char*>(opcode) : "");
        }
    }
    sqlite3_finalize(statement);
    return opcodes;
}

// The first column of each row of a statement with one bound text, as integers.
std::vector<sqlite3_int64> Integers(sqlite3* db, const char* sql, const std::string& text) {
    std::vector<sqlite3_int64> values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            values.push_back(sqlite3_column_int64(statement, 0));
        }
    }
    sqlite3_finalize(statement);
    return values;
}

// A schema the vault accepts runs nothing of its own in what the vault does with a file: its
// insert of rules, its reads and its check call no function, open no virtual table and start
// no trigger program; the check's program is the same whether CHECK constraints are ignored or
// not (so there are none); no column is hidden or generated or has a default, and no index is
// partial or over an expression (as the library reports them).
void CheckRunsNoStoredCode(sqlite3* db) {
    std::vector<std::string> statements = {"PRAGMA quick_check"};
    for (const char* table : {"Content", "Resources", "ContentRules"}) {
        const std::string quoted = std::string("\"") + table + "\"";
        statements.push_back("INSERT INTO " + quoted + " (\"Key\", \"Value\") VALUES (?1, ?2)");
        statements.push_back("SELECT * FROM " + quoted);
        statements.push_back("SELECT \"Value\" FROM " + quoted + " WHERE \"Key\" = ?1");
        for (const sqlite3_int64 odd : Integers(
                 db, "SELECT hidden != 0 OR dflt_value IS NOT NULL FROM pragma_table_xinfo(?1)",
                 table)) {
            Check(odd == 0);
        }
        for (const sqlite3_int64 partial :
             Integers(db, "SELECT partial FROM pragma_index_list(?1)", table)) {
            Check(partial == 0);
        }
        for (const sqlite3_int64 column :
             Integers(db,
                      "SELECT x.cid FROM pragma_index_list(?1) AS l, pragma_index_xinfo(l.name) "
                      "AS x WHERE x.key",
                      table)) {
            Check(column >= 0);
        }
    }
    for (const std::string& sql : statements) {
        for (const std::string& opcode : Opcodes(db, sql)) {
            Check(opcode != "Function" && opcode != "PureFunc" && opcode != "VOpen" &&
                  opcode != "VFilter" && opcode != "VColumn" && opcode != "Program");
        }
    }
    const std::vector<std::string> checked = Opcodes(db, "PRAGMA quick_check");
    (void)sqlite3_exec(db, "PRAGMA ignore_check_constraints = ON", nullptr, nullptr, nullptr);
    Check(Opcodes(db, "PRAGMA quick_check") == checked);
}

// A recordset over the statement, standing on its first row; false when it does not prepare.
bool OpenRows(sqlite3* db, const char* sql, CSqLiteRecordset& rows) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK || statement == nullptr) {
        sqlite3_finalize(statement);
        return false;
    }
    rows.Attach(statement, sqlite3_step(statement));
    return true;
}

// The reads a request makes of a file that passed: its ContentRules (as an install checks them
// and as the audit reads them) within their bound, its Resources collated within the budget.
void CheckRequestReads(sqlite3* db) {
    static const bool probed = [] {
        helper::SetConnectivityProbe([] { return 1; });
        return true;
    }();
    (void)probed;
    for (const bool install : {true, false}) {
        CSqLiteRecordset rows;
        if (OpenRows(db, Messaging::kSelectContentRules, rows)) {
            Messaging::ContentRulesScan scan;
            Messaging::ContentRulesMap rules;
            (void)Messaging::ScanContentRules(rows, scan, install ? nullptr : &rules, install);
            Check(scan.rows <= Messaging::kMaxContentRules);
            Check(scan.bytes <= Messaging::kMaxContentRulesBytes);
            Check(rules.size() + scan.notText <= scan.rows);
        }
    }
    CSqLiteRecordset resources;
    if (OpenRows(db, "SELECT * FROM \"Resources\"", resources)) {
        std::string content = "#alert_id# {x}";
        CMessageContentCollator collator(&resources, &content);
        const std::string& collated = collator.GetCollatedContent({.alertId = "a"});
        Check(collated.size() <= kMaxCollatedContentBytes);
        Check(collated.empty() || collator.Work().Spent() <= kMaxCollationWork);
        Check(collator.Work().Written() <= kMaxCollationBytesWritten);
    }
}

// Runs the SQL in a fresh database, copies the file it made into a connection of its own (which
// reads its schema afresh, as a vault's open does) and judges it there.
void JudgeSchema(const uint8_t* data, size_t size) {
    sqlite3* reader = zelfuzz::OpenAsVault(
        zelfuzz::MadeFile(std::string(reinterpret_cast<const char*>(data), size)),
        SQLITE_DESERIALIZE_RESIZEABLE);
    if (reader == nullptr) {
        return;
    }
    int questions = 0;
    sqlite3_progress_handler(reader, kJudgingProgressSteps, &StopJudging, &questions);
    sqlite3_int64 before = 0;
    sqlite3_int64 peak = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &before, &peak, 1);
    std::string cause;
    DWORD judged = vault::CheckVaultSchema(reader, cause);
    if (judged == 0) {
        // The pages are shown sound before any row is read, as the update's open does.
        // (A file the library wrote is sound: 1392 fails the check below.)
        judged = vault::CheckPagesSound(reader, cause);
    }
    if (judged == 0) {
        // The statistics' rows, read once the schema and the pages passed.
        judged = vault::CheckStatisticsRows(reader, cause);
    }
    sqlite3_int64 now = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &peak, 0);
    Check(peak - before < kMaxJudgingMemory);
    Check(judged == 0 || judged == vault::kErrorSchemaRefused || judged == 4313);
    Check((judged == vault::kErrorSchemaRefused) == !cause.empty());
    if (judged == 0) {
        vault::LiftSchemaBounds(reader, 1 << 20);
        sqlite3_progress_handler(reader, 0, nullptr, nullptr);
        CheckRunsNoStoredCode(reader);
        CheckRequestReads(reader);
    }
    sqlite3_close_v2(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelfuzz::QuietLogs();
    if (size == 0) {
        return 0;
    }
    if (((data[0] >> 1) & 7) == 7) {
        JudgeSchema(data + 1, size - 1);
        return 0;
    }
    const std::u16string payload = zelfuzz::Utf16Of(data + 1, size - 1, (data[0] & 1) != 0);
    switch ((data[0] >> 1) & 7) {
        case 0: {
            QueryCacheRequest request;
            (void)CVessoryModuleImpl::ParseQueryCacheRequest(payload, request);
            break;
        }
        case 1: {
            GetContentRequest request;
            if (CVessoryModuleImpl::ParseGetContentRequest(payload, request)) {
                std::u16string out;
                (void)CVessoryModuleImpl::BuildContentReply(
                    out, request.alertid, request.alertid, request.viewertype, request.contextinfo);
            }
            break;
        }
        case 2: {
            std::map<std::u16string, std::u16string> dynamicContent;
            (void)CVessoryModuleImpl::ParseDynamicContent(payload, dynamicContent);
            break;
        }
        case 3: {
            CacheIntegrityRequest request;
            if (CVessoryModuleImpl::ParseCacheIntegrityRequest(payload, request)) {
                CheckRunnerArguments(request);
            }
            break;
        }
        default: {
            CVessoryFacadeShim shim([](const std::u16string&) { return nullptr; });
            std::u16string out;
            if (((data[0] >> 1) & 1) != 0) {
                (void)shim.GetCategoryStatus(payload, out);
            } else {
                (void)shim.GetLiveMessage(payload, out);
            }
            break;
        }
    }
    return 0;
}
