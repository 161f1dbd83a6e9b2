#include "modules/vault/update/DownloadedVault.h"

#include <sqlite3.h>

#include <optional>
#include <string>

#include <fileapi.h>

#include "foundation/HelperFunctions.h"

namespace Messaging {

namespace {

// The path as the database library opens it (the platform's own form), or nothing.
std::optional<std::string> LibraryPath(const char* path) {
    const auto wide = helper::TryToWString(path != nullptr ? path : "");
    if (!wide || wide->empty()) {
        return std::nullopt;
    }
    const DWORD needed = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return std::nullopt;
    }
    std::u16string full(needed, u'\0');
    const DWORD length = GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) {
        return std::nullopt;
    }
    full.resize(length);
    return helper::TryToUTF8(full);
}

// True when the keyed connection reads the schema: the key fits and the file is in the format
// the library writes.
bool ReadsSchema(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    const bool row = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master;", -1, &statement,
                                        nullptr) == SQLITE_OK &&
                     statement != nullptr && sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    return row;
}

}  // namespace

DWORD DownloadedVaultDatabase::OpenReadWrite(const char* path) {
    if (db_ == nullptr) {
        // Without the create flag the library opens only a file that is there.
        if (const auto native = LibraryPath(path);
            native &&
            sqlite3_open_v2(native->c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            ApplyPassphrase() == 0 && ReadsSchema(db_)) {
            return 0;
        }
        // The library frees a handle its close defers once nothing uses it.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    return VessoryDatabase::OpenReadWrite(path);
}

}  // namespace Messaging
