// What the registry's operations share: resolving handles and paths to stored keys in the
// requested view, access checks against key security, the user's own hive, and the read or write
// transaction each operation runs in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "registry/Database.h"
#include "registry/Handles.h"
#include "registry/KeyStore.h"
#include "registry/Registry.h"
#include "security/Descriptor.h"

namespace win32::registry::detail {

namespace sec = win32::security;

constexpr size_t kMaxKeyNameLength = 255;      // characters of one path element
constexpr size_t kMaxValueNameLength = 16383;  // characters
constexpr REGSAM kViewBits = KEY_WOW64_32KEY | KEY_WOW64_64KEY;

constexpr DWORD kUnsupportedOptions =
    REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK;

// The identity the checks run for: the process's own, or the client's on a thread of the
// registry service.
sec::Identity Caller();

Result<Database*> Db();

// Splits a subkey path into its elements (UTF-8). A trailing '\' is allowed; a leading one or
// an empty element in the middle is ERROR_BAD_PATHNAME.
Result<std::vector<std::string>> SplitPath(std::u16string_view path);

Result<std::string> ValueName(std::u16string_view name);

Result<sec::Descriptor> StoredDescriptor(Database& db, int64_t id);

Result<ACCESS_MASK> CheckAccess(Database& db, int64_t id, ACCESS_MASK desired);

// The descriptor of a user's own hive: the user, LocalSystem and Administrators have full
// access, inherited below.
std::vector<BYTE> UserHiveDescriptor(const sec::Identity& who);

// The calling user's hive under HKEY_USERS, created on first use.
Result<int64_t> UserHive(Database& db, bool create);

// Makes sure the user's hive exists before a transaction that needs it (it is created in a
// transaction of its own).
[[nodiscard]] DWORD PrepareRoot(Database& db, HKEY key);

Result<int64_t> Walk(Database& db, int64_t from, const std::vector<std::string>& parts);

// Where a path relative to `base` leads in the requested view: in the 32-bit view a path
// through HKEY_LOCAL_MACHINE\Software goes through Software\WOW6432Node instead. Returns the
// key to walk from and the elements to walk.
struct Route {
    int64_t from = 0;
    std::vector<std::string> parts;
};
Result<Route> RouteFor(Database& db, int64_t base, const std::vector<std::string>& parts,
                       bool view32);

// The object behind a handle: a predefined key resolved for this process, or an open handle
// whose key must still exist.
Result<KeyObject> Resolve(Database& db, HKEY key);

[[nodiscard]] DWORD NeedAccess(const KeyObject& obj, ACCESS_MASK rights);

// Finds `parts` below every layer of `parent`; the found keys, in layer order.
Result<std::vector<int64_t>> Locate(Database& db, const KeyObject& parent,
                                    const std::vector<std::string>& parts, bool view32);

FILETIME ToFileTime(int64_t ticks);

// Subkeys of every layer, merged by folded name (the first layer's spelling wins).
std::vector<store::ChildRow> MergedChildren(Database& db, const KeyObject& obj);

std::vector<store::ValueRow> MergedValues(Database& db, const KeyObject& obj);

Result<ValueData> ToValueData(store::ValueRow row);

// A key that may be deleted: not a hive root and not a user's hive.
[[nodiscard]] DWORD CheckDeletable(Database& db, int64_t id);

// A write that grows what is stored below `key` by `growth()` bytes (names counted in
// characters): ERROR_NOT_ENOUGH_QUOTA when limits hold for this caller (see
// ScopedRegistryCaller) and the write would leave the registry's volume less than the margin
// free, or the user hive the key is in would hold more than its quota, or all user hives
// together more than theirs. Keys outside the user hives are not counted against the quotas;
// without a limit nothing is asked.
[[nodiscard]] DWORD WithinQuota(Database& db, int64_t key,
                                const std::function<Result<int64_t>()>& growth);

// Runs `work` on the resolved object of `key` inside a read or write transaction.
template <typename Work>
[[nodiscard]] DWORD WithKey(HKEY key, bool write, Work&& work) {
    if (key == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    auto db = Db();
    if (!db.ok()) {
        return db.error;
    }
    if (DWORD e = PrepareRoot(*db.value, key)) {
        return e;
    }
    auto body = [&]() -> DWORD {
        auto obj = Resolve(*db.value, key);
        if (!obj.ok()) {
            return obj.error;
        }
        return work(*db.value, obj.value);
    };
    return write ? db.value->Write(body) : db.value->Read(body);
}

}  // namespace win32::registry::detail
