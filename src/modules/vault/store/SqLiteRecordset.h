// One prepared statement over a vault database and the result of its most recent step. After
// the database's Query (or OpenTable, GetValueByKey) the recordset already stands on the first
// row: the readers work at once, IsEOF tells an empty result and MoveNext advances. Columns are
// found by exact, case-sensitive name, lowest index first. Every reader answers 4313 without a
// statement, for an unknown column and after a failed step; on an empty result a known column
// reads as empty text or zero. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <windows.h>

struct sqlite3_stmt;

class VessoryDatabase;

namespace vault {

class StatementCache;

// Type codes of a column request.
inline constexpr int kColumnInt = 1;
inline constexpr int kColumnDouble = 2;
inline constexpr int kColumnText = 3;

// A column to read on each row and the type to read it as.
struct ColumnRequest {
    std::string column;
    int type = kColumnText;
};

// Where a column's value goes; a binding whose destination is of another type than the
// request's is not used for it.
struct OutputBinding {
    std::string column;
    std::variant<int32_t*, double*, std::string*> destination;
};

// Error numbers of the wrapper.
// No database or no statement.
inline constexpr DWORD kErrorNotOpen = PEERDIST_ERROR_NOT_INITIALIZED;
// Any statement or column failure.
inline constexpr DWORD kErrorStatement = ERROR_DATABASE_FAILURE;
// The database library refused the open.
inline constexpr DWORD kErrorOpenFailed = ERROR_CREATE_FAILED;
// The passphrase could not be applied.
inline constexpr DWORD kErrorKeyingFailed = ERROR_DECRYPTION_FAILED;
// A required table is missing.
inline constexpr DWORD kErrorTableMissing = ERROR_NOT_FOUND;
// The database library refused the close.
inline constexpr DWORD kErrorCloseFailed = ERROR_UNIDENTIFIED_ERROR;
// The object holds a connection already.
inline constexpr DWORD kErrorAlreadyOpen = ERROR_ALREADY_INITIALIZED;

}  // namespace vault

class CSqLiteRecordset {
public:
    CSqLiteRecordset() = default;
    CSqLiteRecordset(const CSqLiteRecordset&) = delete;
    CSqLiteRecordset& operator=(const CSqLiteRecordset&) = delete;
    // Finalizes the statement (or gives it back to the connection's cache).
    virtual ~CSqLiteRecordset();

    // With a null buffer or a size of 0: the value's byte count into size. Otherwise copies the
    // value when it fits and sets size to the bytes copied; a buffer too small gets nothing,
    // the size needed goes into size and the result is 122.
    virtual DWORD GetBlob(const char* column, void* buffer, DWORD& size);
    // SQL NULL reads as empty text.
    virtual DWORD GetWString(const char* column, std::u16string& value);
    virtual DWORD GetString(const char* column, std::string& value);
    virtual DWORD GetDouble(const char* column, double& value);
    virtual DWORD GetInt64(const char* column, int64_t& value);
    virtual DWORD GetInt(const char* column, int32_t& value);
    // For a recordset without a statement: prepares the text on the database and reads the
    // first row into the bindings (MoveNextInto). 4313 when the database is not open or the
    // text does not prepare.
    virtual DWORD Open(VessoryDatabase& database, const std::u16string& sql,
                       const std::vector<vault::ColumnRequest>& requests,
                       const std::vector<vault::OutputBinding>& bindings);
    virtual DWORD GetColumnCount(int& count);
    virtual DWORD GetDataCount(int& count);
    // Steps once; on a row, each request is read into the first binding of its name. 0 on a
    // row or at the end, 4313 for a failed step, 4054 without a statement.
    virtual DWORD MoveNextInto(const std::vector<vault::ColumnRequest>& requests,
                               const std::vector<vault::OutputBinding>& bindings);
    virtual DWORD MoveNext();
    // Finalizes the statement (or gives it back to the connection's cache).
    virtual DWORD Close();
    virtual bool IsEOF();

    // Takes over a prepared statement (closing the current one first) and its first step. A
    // statement of a cache goes back to it when the recordset is done with it.
    void Attach(sqlite3_stmt* statement, int firstStep,
                std::shared_ptr<vault::StatementCache> cache = nullptr);
    // The result of the most recent step (0 before any).
    int LastStep() const { return stepResult_; }

private:
    // The index of the column, or -1. Also -1 without a statement.
    int FindColumn(const char* column) const;
    // 0 with the column's index when a value may be read from the current row (onRow tells
    // whether there is one); 4313 otherwise.
    DWORD Locate(const char* column, int& index, bool& onRow) const;
    // A number column read with the library's reader; zero when there is no row.
    template <typename T, typename Reader>
    DWORD ReadNumber(const char* column, T& value, Reader read);

    // Finalizes the statement or gives it back to its cache.
    void Release();

    int stepResult_ = 0;
    sqlite3_stmt* statement_ = nullptr;
    std::shared_ptr<vault::StatementCache> cache_;
};
