#include "modules/vault/store/PageCheck.h"

#include <sqlite3.h>

#include "modules/vault/store/SqLiteRecordset.h"
#include "modules/vault/store/VaultSchema.h"

namespace vault {

namespace {

// A finding is quoted in a cause up to this length.
constexpr size_t kMaxFindingInCause = 200;

}  // namespace

DWORD CheckPagesSound(sqlite3* db, std::string& cause) {
    cause.clear();
    if (db == nullptr) {
        return kErrorNotOpen;
    }
    // At most one finding: the b-tree check ends at the first, and its row comes before any scan
    // of a table's rows.
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA main.quick_check(1)", -1, &statement, nullptr) !=
            SQLITE_OK ||
        statement == nullptr) {
        sqlite3_finalize(statement);
        return kErrorStatement;
    }
    const int step = sqlite3_step(statement);
    std::string finding;
    if (step == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        finding = text != nullptr ? text : "";
    }
    const bool tooBig = step != SQLITE_ROW && sqlite3_errcode(db) == SQLITE_TOOBIG;
    sqlite3_finalize(statement);
    if (tooBig) {
        cause = "a row holds a value longer than the connection reads";
        return kErrorSchemaRefused;
    }
    if (step != SQLITE_ROW) {
        return kErrorStatement;
    }
    if (finding == "ok") {
        return 0;
    }
    if (finding.size() > kMaxFindingInCause) {
        finding = finding.substr(0, kMaxFindingInCause) + "...";
    }
    for (char& c : finding) {
        if (static_cast<unsigned char>(c) < 0x20) {
            c = ' ';
        }
    }
    cause = "its pages are not sound (" + finding + ")";
    return kErrorPagesUnsound;
}

}  // namespace vault
