// Row-level access to the registry database (the lookups the platform's other libraries and
// tools share are in registry/KeyLookup.h): keys (a tree of rows with a folded name for
// case-insensitive lookup and the name as created), their values, and the running size of each
// user hive, which every write here keeps up to date. Callers run these inside
// a Database transaction; access checks and Win32 semantics live in Registry.cpp.
//
// While a change's pending state is in use on the thread (see KeyOverlay.h), these answer from
// the stored rows with the pending ones over them, and the writes go to the pending state only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/Database.h"
#include "registry/KeyLookup.h"
#include "winnt.h"

namespace win32::registry::store {

// Case folding for names: ASCII letters only, as everywhere on this machine.
std::string Fold(std::string_view name);

struct KeyRow {
    int64_t id = 0;
    int64_t parent = 0;  // 0 for a hive root
    std::string name;
    std::string className;
    int64_t mtime = 0;  // FILETIME ticks
};

struct ValueRow {
    std::string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

Result<KeyRow> GetKey(Database& db, int64_t id);
bool KeyExists(Database& db, int64_t id);
Result<int64_t> InsertKey(Database& db, int64_t parent, std::string_view name,
                          const std::vector<BYTE>& sd, std::string_view className);
Result<std::vector<BYTE>> GetSecurity(Database& db, int64_t id);
[[nodiscard]] DWORD SetSecurity(Database& db, int64_t id, const std::vector<BYTE>& sd);
// Marks the key as written now.
[[nodiscard]] DWORD Touch(Database& db, int64_t id);

// Children names in the stable enumeration order (folded name), with their write times.
struct ChildRow {
    std::string name;
    std::string lname;
    int64_t mtime = 0;
    int64_t id = 0;
};
std::vector<ChildRow> Children(Database& db, int64_t id);
int64_t ChildCount(Database& db, int64_t id);

// Values in creation order (a replaced value keeps its place).
std::vector<ValueRow> Values(Database& db, int64_t key);
Result<ValueRow> GetValue(Database& db, int64_t key, std::string_view name);
[[nodiscard]] DWORD PutValue(Database& db, int64_t key, std::string_view name, DWORD type,
                             const BYTE* data, size_t size);
[[nodiscard]] DWORD DropValue(Database& db, int64_t key, std::string_view name);

// The key and every key below it, parents before children.
std::vector<int64_t> Subtree(Database& db, int64_t id);
// The user hive under HKEY_USERS the key is in (the key itself for a hive), or 0 for a key
// outside the user hives.
Result<int64_t> UserHiveOf(Database& db, int64_t id);
// What one value holds, counted as SubtreeBytes counts it; 0 when there is no such value.
Result<int64_t> ValueBytes(Database& db, int64_t key, std::string_view name);
// Removes the key with everything below it.
[[nodiscard]] DWORD DropKey(Database& db, int64_t id);

// Folded names from the hive root down to the key (the hive root itself excluded), and the
// id of that hive root.
struct KeyPath {
    int64_t hiveRoot = 0;
    std::vector<std::string> folded;
};
Result<KeyPath> PathOf(Database& db, int64_t id);

int64_t NowFileTime();

// What SQLite's length() answers for a text: its characters up to the first NUL.
int64_t TextLength(std::string_view text);

// The stored rows alone, whatever pending state is in use (the pending state reads them under
// its own).
namespace base {
Result<int64_t> FindChild(Database& db, int64_t parent, std::string_view name);
Result<KeyRow> GetKey(Database& db, int64_t id);
bool KeyExists(Database& db, int64_t id);
Result<int64_t> InsertKey(Database& db, int64_t parent, std::string_view name,
                          const std::vector<BYTE>& sd, std::string_view className);
Result<std::vector<BYTE>> GetSecurity(Database& db, int64_t id);
[[nodiscard]] DWORD SetSecurity(Database& db, int64_t id, const std::vector<BYTE>& sd);
[[nodiscard]] DWORD Touch(Database& db, int64_t id);
std::vector<ChildRow> Children(Database& db, int64_t id);
int64_t ChildCount(Database& db, int64_t id);
std::vector<ValueRow> Values(Database& db, int64_t key);
Result<ValueRow> GetValue(Database& db, int64_t key, std::string_view name);
[[nodiscard]] DWORD PutValue(Database& db, int64_t key, std::string_view name, DWORD type,
                             const BYTE* data, size_t size);
[[nodiscard]] DWORD DropValue(Database& db, int64_t key, std::string_view name);
std::vector<int64_t> Subtree(Database& db, int64_t id);
Result<int64_t> SubtreeBytes(Database& db, int64_t id);
Result<int64_t> HiveBytes(Database& db, int64_t hive);
Result<int64_t> AllHivesBytes(Database& db);
Result<int64_t> ValueBytes(Database& db, int64_t key, std::string_view name);
[[nodiscard]] DWORD DropKey(Database& db, int64_t id);
Result<KeyPath> PathOf(Database& db, int64_t id);
}  // namespace base

}  // namespace win32::registry::store
