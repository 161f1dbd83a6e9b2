/*
 * Reads rows of one prepared statement at a time and answers each column by name from the row the
 * statement stands on, remembering the last step's result. Open prepares text on a database's
 * handle. Attach takes over a statement, closing any earlier one first. MoveNext and MoveNextInto
 * step it. Each Get method goes through Locate, so a column read before any step or after the last
 * row reads as zero or empty instead of failing. Release gives the statement back to the cache it
 * came with, or finalizes it when none came.
 */
#include "modules/vault/store/SqLiteRecordset.h"

#include <sqlite3.h>

#include <cstring>

#include "foundation/HelperFunctions.h"
#include "modules/vault/store/SqLiteDatabase.h"
#include "modules/vault/store/StatementCache.h"

using namespace vault;

CSqLiteRecordset::~CSqLiteRecordset() {
    Release();
}

void CSqLiteRecordset::Release() {
    if (statement_ == nullptr) {
        return;
    }
    // Finalizing reports the error of the statement's last step, not a failure to free it: the
    // statement is gone either way.
    if (cache_) {
        cache_->Give(statement_);
    } else {
        sqlite3_finalize(statement_);
    }
    // Clearing both the statement and the cache makes a second Release, or a later Close, do
    // nothing.
    statement_ = nullptr;
    cache_.reset();
}

// Closing first sends the previous statement back to its own cache before the new one replaces it.
// firstStep lets a caller that already stepped once record that step's result, so reads see the
// row it reached; 0 means no step yet.
void CSqLiteRecordset::Attach(sqlite3_stmt* statement, int firstStep,
                              std::shared_ptr<StatementCache> cache) {
    Close();
    statement_ = statement;
    cache_ = std::move(cache);
    stepResult_ = firstStep;
}

// Exact, letter-case-sensitive match on the statement's column names; when two columns share a
// name the first one wins. The answer is -1 when no statement is held or the name is null.
int CSqLiteRecordset::FindColumn(const char* column) const {
    if (statement_ == nullptr || column == nullptr) {
        return -1;
    }
    const int count = sqlite3_column_count(statement_);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(statement_, i);
        if (name != nullptr && std::strcmp(name, column) == 0) {
            return i;
        }
    }
    return -1;
}

DWORD CSqLiteRecordset::Locate(const char* column, int& index, bool& onRow) const {
    index = FindColumn(column);
    if (index < 0) {
        return kErrorStatement;
    }
    // Before any step and at the end there is no row to read: the column reads as empty.
    // A failed step leaves nothing readable.
    if (stepResult_ != 0 && stepResult_ != SQLITE_ROW && stepResult_ != SQLITE_DONE) {
        return kErrorStatement;
    }
    onRow = stepResult_ == SQLITE_ROW;
    return 0;
}

template <typename T, typename Reader>
DWORD CSqLiteRecordset::ReadNumber(const char* column, T& value, Reader read) {
    int index = 0;
    bool onRow = false;
    if (const DWORD error = Locate(column, index, onRow); error != 0) {
        return error;
    }
    // T{} makes a column off any row read as 0 or 0.0.
    value = onRow ? static_cast<T>(read(statement_, index)) : T{};
    return 0;
}

DWORD CSqLiteRecordset::GetBlob(const char* column, void* buffer, DWORD& size) {
    int index = 0;
    bool onRow = false;
    if (const DWORD error = Locate(column, index, onRow); error != 0) {
        return error;
    }
    const void* data = onRow ? sqlite3_column_blob(statement_, index) : nullptr;
    const DWORD bytes = onRow ? static_cast<DWORD>(sqlite3_column_bytes(statement_, index)) : 0;
    // A null buffer or zero size only asks for the length: size becomes the byte count and the
    // answer is 0.
    if (buffer == nullptr || size == 0) {
        size = bytes;
        return 0;
    }
    // For example, a 10-byte blob with size 4 sets size to 10, answers ERROR_INSUFFICIENT_BUFFER
    // and leaves the buffer untouched.
    if (size < bytes) {
        size = bytes;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (bytes > 0 && data != nullptr) {
        std::memcpy(buffer, data, bytes);
    }
    size = bytes;
    return 0;
}

DWORD CSqLiteRecordset::GetString(const char* column, std::string& value) {
    int index = 0;
    bool onRow = false;
    if (const DWORD error = Locate(column, index, onRow); error != 0) {
        return error;
    }
    value.clear();
    if (onRow) {
        // The text is fetched before its byte count, so the count is that of the text form of the
        // value. A NULL value gives no text and leaves the string empty.
        const unsigned char* text = sqlite3_column_text(statement_, index);
        if (text != nullptr) {
            value.assign(reinterpret_cast<const char*>(text),
                         static_cast<size_t>(sqlite3_column_bytes(statement_, index)));
        }
    }
    return 0;
}

DWORD CSqLiteRecordset::GetWString(const char* column, std::u16string& value) {
    std::string text;
    if (const DWORD error = GetString(column, text); error != 0) {
        return error;
    }
    value = helper::ToWString(text);
    return 0;
}

DWORD CSqLiteRecordset::GetDouble(const char* column, double& value) {
    return ReadNumber(column, value, &sqlite3_column_double);
}

DWORD CSqLiteRecordset::GetInt64(const char* column, int64_t& value) {
    return ReadNumber(column, value, &sqlite3_column_int64);
}

DWORD CSqLiteRecordset::GetInt(const char* column, int32_t& value) {
    return ReadNumber(column, value, &sqlite3_column_int);
}

DWORD CSqLiteRecordset::Open(VessoryDatabase& database, const std::u16string& sql,
                             const std::vector<ColumnRequest>& requests,
                             const std::vector<OutputBinding>& bindings) {
    if (database.Handle() == nullptr) {
        return kErrorStatement;
    }
    const std::string text = helper::ToUTF8(sql);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database.Handle(), text.c_str(), static_cast<int>(text.size()),
                           &statement, nullptr) != SQLITE_OK ||
        statement == nullptr) {
        // Finalizing a null statement does nothing, so this covers both a failed prepare and one
        // that yielded no statement.
        sqlite3_finalize(statement);
        return kErrorStatement;
    }
    // No cache is passed, so this statement is finalized, not cached, when released. The step
    // below moves it onto its first row.
    Attach(statement, 0);
    return MoveNextInto(requests, bindings);
}

DWORD CSqLiteRecordset::GetColumnCount(int& count) {
    if (statement_ == nullptr) {
        return kErrorStatement;
    }
    count = sqlite3_column_count(statement_);
    return 0;
}

DWORD CSqLiteRecordset::GetDataCount(int& count) {
    if (statement_ == nullptr) {
        return kErrorStatement;
    }
    count = sqlite3_data_count(statement_);
    return 0;
}

DWORD CSqLiteRecordset::MoveNextInto(const std::vector<ColumnRequest>& requests,
                                     const std::vector<OutputBinding>& bindings) {
    if (statement_ == nullptr) {
        return kErrorNotOpen;
    }
    // An end with no row answers 0 and leaves every destination untouched; callers tell this case
    // apart with IsEOF.
    stepResult_ = sqlite3_step(statement_);
    if (stepResult_ == SQLITE_DONE) {
        return 0;
    }
    if (stepResult_ != SQLITE_ROW) {
        return kErrorStatement;
    }
    for (const auto& request : requests) {
        const OutputBinding* binding = nullptr;
        for (const auto& candidate : bindings) {
            if (candidate.column == request.column) {
                binding = &candidate;
                break;
            }
        }
        // A request with no binding of the same column is skipped. So is one whose declared type
        // does not match the destination's pointer type.
        if (binding == nullptr) {
            continue;
        }
        DWORD error = 0;
        const char* column = request.column.c_str();
        if (request.type == kColumnInt && std::holds_alternative<int32_t*>(binding->destination)) {
            error = GetInt(column, *std::get<int32_t*>(binding->destination));
        } else if (request.type == kColumnDouble &&
                   std::holds_alternative<double*>(binding->destination)) {
            error = GetDouble(column, *std::get<double*>(binding->destination));
        } else if (request.type == kColumnText &&
                   std::holds_alternative<std::string*>(binding->destination)) {
            error = GetString(column, *std::get<std::string*>(binding->destination));
        }
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

DWORD CSqLiteRecordset::MoveNext() {
    if (statement_ == nullptr) {
        return kErrorNotOpen;
    }
    stepResult_ = sqlite3_step(statement_);
    // Both a row and the end count as success.
    return stepResult_ == SQLITE_ROW || stepResult_ == SQLITE_DONE ? 0 : kErrorStatement;
}

DWORD CSqLiteRecordset::Close() {
    if (statement_ == nullptr) {
        return 0;
    }
    Release();
    // Resetting the step result makes a recordset that is later reused behave as if it had not
    // been stepped.
    stepResult_ = 0;
    return 0;
}

bool CSqLiteRecordset::IsEOF() {
    // This is false before any step, after Close, and after a failed step. A failure must
    // therefore be caught from the answer of MoveNext.
    return stepResult_ == SQLITE_DONE;
}
