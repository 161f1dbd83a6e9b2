/*
 * Implements the registry calls over a per-thread database: each call resolves its handle to a
 * KeyObject, a list of key ids (layers) searched in order, inside one read or write transaction
 * opened by WithKey. Rights come from the stored self-relative descriptors, checked against the
 * caller's identity when a key is opened and kept in the handle for later calls. HKEY_CLASSES_ROOT
 * layers the user's Software\Classes over the machine's, and the 32-bit view reroutes
 * HKEY_LOCAL_MACHINE\Software through WOW6432Node. The user's hive is created in its own
 * transaction before the transaction that needs it.
 */
#include "registry/Registry.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "registry/Database.h"
#include "registry/Handles.h"
#include "registry/KeyStore.h"
#include "security/Descriptor.h"

namespace win32::registry {

namespace {

namespace sec = win32::security;

// Both limits count UTF-16 code units before conversion; a longer element or name is
// ERROR_INVALID_PARAMETER.
constexpr size_t kMaxKeyNameLength = 255;      // characters of one path element
constexpr size_t kMaxValueNameLength = 16383;  // characters
// Asking for both views at once is ERROR_INVALID_PARAMETER in OpenKey, CreateKey and DeleteKey;
// the bits are stripped before any access check.
constexpr REGSAM kViewBits = KEY_WOW64_32KEY | KEY_WOW64_64KEY;
// Any of these options makes OpenKey and CreateKey fail with ERROR_NOT_SUPPORTED.
constexpr DWORD kUnsupportedOptions =
    REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK;

// Each thread has its own Database; failing to get it fails the call with that error.
Result<Database*> Db() {
    return Database::ForThisThread();
}

// Splits a subkey path into its elements (UTF-8). A trailing '\' is allowed; a leading one or
// an empty element in the middle is ERROR_BAD_PATHNAME.
Result<std::vector<std::string>> SplitPath(std::u16string_view path) {
    using R = Result<std::vector<std::string>>;
    std::vector<std::string> parts;
    // An empty path yields no elements, so a walk stays on the key it starts from.
    if (path.empty()) {
        return R::Ok(std::move(parts));
    }
    if (path.front() == u'\\') {
        return R::Fail(ERROR_BAD_PATHNAME);
    }
    if (path.back() == u'\\') {
        path.remove_suffix(1);
    }
    size_t start = 0;
    // The condition lets the element after the last backslash be read; start passes the size only
    // once no backslash is left.
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) {
            end = path.size();
        }
        std::u16string_view part = path.substr(start, end - start);
        if (part.empty()) {
            return R::Fail(ERROR_BAD_PATHNAME);
        }
        if (part.size() > kMaxKeyNameLength) {
            return R::Fail(ERROR_INVALID_PARAMETER);
        }
        // Text that does not convert to UTF-8 is ERROR_INVALID_PARAMETER, like an overlong
        // element.
        auto utf8 = Utf16ToUtf8(part);
        if (!utf8.ok()) {
            return R::Fail(ERROR_INVALID_PARAMETER);
        }
        parts.push_back(std::move(utf8.value));
        start = end + 1;
    }
    return R::Ok(std::move(parts));
}

Result<std::string> ValueName(std::u16string_view name) {
    if (name.size() > kMaxValueNameLength) {
        return Result<std::string>::Fail(ERROR_INVALID_PARAMETER);
    }
    auto utf8 = Utf16ToUtf8(name);
    // A conversion failure maps to ERROR_INVALID_PARAMETER; the UTF-8 result is what the store is
    // queried with.
    return utf8.ok() ? utf8 : Result<std::string>::Fail(ERROR_INVALID_PARAMETER);
}

Result<sec::Descriptor> StoredDescriptor(Database& db, int64_t id) {
    // Store errors pass through; bytes that do not parse as a self-relative descriptor are
    // ERROR_REGISTRY_CORRUPT.
    auto bytes = store::GetSecurity(db, id);
    if (!bytes.ok()) {
        return Result<sec::Descriptor>::Fail(bytes.error);
    }
    auto d = sec::ParseSelfRelative(bytes.value.data(), bytes.value.size());
    return d.ok() ? d : Result<sec::Descriptor>::Fail(ERROR_REGISTRY_CORRUPT);
}

Result<ACCESS_MASK> CheckAccess(Database& db, int64_t id, ACCESS_MASK desired) {
    auto d = StoredDescriptor(db, id);
    if (!d.ok()) {
        return Result<ACCESS_MASK>::Fail(d.error);
    }
    // The result is the mask AccessCheck grants the current identity against the key's own
    // descriptor, with generic rights mapped by KeyGenericMapping; a refusal comes back as its
    // error.
    return sec::AccessCheck(d.value, desired, KeyGenericMapping(), sec::CurrentIdentity());
}

// The descriptor of a user's own hive: the user, LocalSystem and Administrators have full
// access, inherited below.
std::vector<BYTE> UserHiveDescriptor(const sec::Identity& who) {
    // Starts from the machine default with KEY_ALL_ACCESS, makes the user its owner and, for a
    // user who is not root, adds an allow entry for that user that subkeys inherit.
    sec::Descriptor d = sec::MachineDefaultDescriptor(KEY_ALL_ACCESS, 0);
    d.owner = who.user;
    if (!who.isRoot) {
        d.dacl.push_back(
            {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, who.user});
    }
    return sec::SerializeSelfRelative(d);
}

// The calling user's hive under HKEY_USERS, created on first use.
Result<int64_t> UserHive(Database& db, bool create) {
    sec::Identity who = sec::CurrentIdentity();
    // The hive is the child of the users root named by the user's SID string.
    std::string name = sec::SidToString(who.user);
    auto found = store::FindChild(db, kUsersRootId, name);
    // Returns without writing on success, on any error but a missing hive, and when create is
    // false (then with ERROR_FILE_NOT_FOUND).
    if (found.ok() || found.error != ERROR_FILE_NOT_FOUND || !create) {
        return found;
    }
    Result<int64_t> created = Result<int64_t>::Fail(ERROR_INTERNAL_ERROR);
    DWORD e = db.Write([&]() -> DWORD {
        created = store::FindChild(db, kUsersRootId, name);  // another process may have made it
        if (created.ok()) {
            return ERROR_SUCCESS;
        }
        // A new hive has an empty class name.
        created = store::InsertKey(db, kUsersRootId, name, UserHiveDescriptor(who), "");
        return created.error;
    });
    // A failure of Write wins over whatever created holds.
    return e == ERROR_SUCCESS ? created : Result<int64_t>::Fail(e);
}

// Makes sure the user's hive exists before a transaction that needs it (it is created in a
// transaction of its own).
DWORD PrepareRoot(Database& db, HKEY key) {
    // Only HKEY_CURRENT_USER and HKEY_CLASSES_ROOT resolve through the user's hive, and Resolve
    // only looks it up, so without this step those keys would be ERROR_FILE_NOT_FOUND for a new
    // user. It runs before WithKey's transaction, since UserHive opens a Write of its own.
    if (key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT) {
        return UserHive(db, true).error;
    }
    return ERROR_SUCCESS;
}

// Follows parts one FindChild at a time; the first failing element's error is returned, and with
// no parts the start key itself comes back.
Result<int64_t> Walk(Database& db, int64_t from, const std::vector<std::string>& parts) {
    int64_t current = from;
    for (const std::string& part : parts) {
        auto next = store::FindChild(db, current, part);
        if (!next.ok()) {
            return next;
        }
        current = next.value;
    }
    return Result<int64_t>::Ok(current);
}

// Where a path relative to `base` leads in the requested view: in the 32-bit view a path
// through HKEY_LOCAL_MACHINE\Software goes through Software\WOW6432Node instead. Returns the
// key to walk from and the elements to walk.
struct Route {
    int64_t from = 0;
    std::vector<std::string> parts;
};
Result<Route> RouteFor(Database& db, int64_t base, const std::vector<std::string>& parts,
                       bool view32) {
    // The 64-bit view and keys outside HKEY_LOCAL_MACHINE are walked as given.
    if (!view32) {
        return Result<Route>::Ok(Route{base, parts});
    }
    auto path = store::PathOf(db, base);
    if (!path.ok()) {
        return Result<Route>::Fail(path.error);
    }
    if (path.value.hiveRoot != kMachineRootId) {
        return Result<Route>::Ok(Route{base, parts});
    }
    // The base's folded path from the hive root, then the requested parts.
    std::vector<std::string> full = path.value.folded;
    full.insert(full.end(), parts.begin(), parts.end());
    // A full path {Software, Foo} becomes {Software, WOW6432Node, Foo}, and {Software} alone
    // becomes {Software, WOW6432Node}; a path already through WOW6432Node, or one not under
    // Software, is left alone.
    if (!full.empty() && store::Fold(full[0]) == "software" &&
        (full.size() == 1 || store::Fold(full[1]) != "wow6432node")) {
        full.insert(full.begin() + 1, "WOW6432Node");
    }
    // The rewritten path is walked from the machine root, whatever the base was.
    return Result<Route>::Ok(Route{kMachineRootId, std::move(full)});
}

// The object behind a handle: a predefined key resolved for this process, or an open handle
// whose key must still exist.
Result<KeyObject> Resolve(Database& db, HKEY key) {
    using R = Result<KeyObject>;
    KeyObject obj;
    // Recording the database path lets a handle from a different database be refused below with
    // ERROR_INVALID_HANDLE.
    obj.database = db.path();
    if (IsPredefined(key)) {
        if (key == HKEY_LOCAL_MACHINE) {
            obj.layers = {kMachineRootId};
        } else if (key == HKEY_USERS) {
            obj.layers = {kUsersRootId};
        } else {
            // create is false here: the hive is made only by PrepareRoot, outside this
            // transaction.
            auto hive = UserHive(db, false);
            if (!hive.ok()) {
                return R::Fail(hive.error);
            }
            if (key == HKEY_CURRENT_USER) {
                obj.layers = {hive.value};
            } else {
                obj.classesView = true;
                // The user's classes come first, so lookups find them before the machine's and
                // writes to the first layer land there.
                auto user = Walk(db, hive.value, {"software", "classes"});
                if (user.ok()) {
                    obj.layers.push_back(user.value);
                }
                auto machine = Walk(db, kMachineRootId, {"software", "classes"});
                if (machine.ok()) {
                    obj.layers.push_back(machine.value);
                }
                // Either layer alone is enough; with neither, HKEY_CLASSES_ROOT is
                // ERROR_FILE_NOT_FOUND.
                if (obj.layers.empty()) {
                    return R::Fail(ERROR_FILE_NOT_FOUND);
                }
            }
        }
        // A predefined key's rights are whatever MAXIMUM_ALLOWED yields on its first layer; a
        // failed check leaves 0 rather than failing, so the handle still resolves but NeedAccess
        // refuses every right.
        auto granted = CheckAccess(db, obj.layers.front(), MAXIMUM_ALLOWED);
        obj.access = granted.ok() ? granted.value : 0;
        return R::Ok(std::move(obj));
    }
    // An open handle's stored object is used as registered, with its rights fixed when it was
    // opened.
    auto found = FindHandle(key);
    if (!found || found->database != db.path()) {
        return R::Fail(ERROR_INVALID_HANDLE);
    }
    // Only the first layer's existence is checked; a key deleted since it was opened gives
    // ERROR_KEY_DELETED.
    if (!store::KeyExists(db, found->layers.front())) {
        return R::Fail(ERROR_KEY_DELETED);
    }
    return R::Ok(*found);
}

DWORD NeedAccess(const KeyObject& obj, ACCESS_MASK rights) {
    // Every bit of rights must be held; rights 0 always passes.
    return (obj.access & rights) == rights ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Finds `parts` below every layer of `parent`; the found keys, in layer order.
Result<std::vector<int64_t>> Locate(Database& db, const KeyObject& parent,
                                    const std::vector<std::string>& parts, bool view32) {
    std::vector<int64_t> found;
    for (int64_t layer : parent.layers) {
        // Keys under HKEY_CLASSES_ROOT are never rerouted to the 32-bit view.
        auto route = RouteFor(db, layer, parts, view32 && !parent.classesView);
        if (!route.ok()) {
            return Result<std::vector<int64_t>>::Fail(route.error);
        }
        auto id = Walk(db, route.value.from, route.value.parts);
        // A layer without the path is skipped and any other error stops the search; for
        // HKEY_CLASSES_ROOT with the key only in the machine's classes, the result is that single
        // id.
        if (id.ok()) {
            found.push_back(id.value);
        } else if (id.error != ERROR_FILE_NOT_FOUND) {
            return Result<std::vector<int64_t>>::Fail(id.error);
        }
    }
    if (found.empty()) {
        return Result<std::vector<int64_t>>::Fail(ERROR_FILE_NOT_FOUND);
    }
    return Result<std::vector<int64_t>>::Ok(std::move(found));
}

// Runs `work` on the resolved object of `key` inside a read or write transaction.
template <typename Work>
DWORD WithKey(HKEY key, bool write, Work&& work) {
    // A null handle never reaches the database.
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
    // Resolve runs inside the same transaction as the work, and its failure becomes the call's
    // result.
    auto body = [&]() -> DWORD {
        auto obj = Resolve(*db.value, key);
        if (!obj.ok()) {
            return obj.error;
        }
        return work(*db.value, obj.value);
    };
    // write picks Write for callers that change the store and Read for the rest.
    return write ? db.value->Write(body) : db.value->Read(body);
}

FILETIME ToFileTime(int64_t ticks) {
    FILETIME ft;
    // Splits the 64-bit count into halves: 0x0000000100000002 gives high 1 and low 2.
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    return ft;
}

// Subkeys of every layer, merged by folded name (the first layer's spelling wins).
std::vector<store::ChildRow> MergedChildren(Database& db, const KeyObject& obj) {
    // The map is keyed by folded name and emplace never replaces, so the first layer's row for a
    // name is kept; the result comes out sorted by folded name, which fixes the order EnumKey
    // indexes.
    std::map<std::string, store::ChildRow> merged;
    for (int64_t layer : obj.layers) {
        for (auto& child : store::Children(db, layer)) {
            merged.emplace(child.lname, child);
        }
    }
    std::vector<store::ChildRow> out;
    for (auto& [lname, row] : merged) {
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<store::ValueRow> MergedValues(Database& db, const KeyObject& obj) {
    std::vector<store::ValueRow> out;
    // seen holds folded names and is searched linearly for each value; the output keeps layer
    // order, then the store's order within a layer.
    std::vector<std::string> seen;
    for (int64_t layer : obj.layers) {
        for (auto& value : store::Values(db, layer)) {
            std::string folded = store::Fold(value.name);
            if (std::find(seen.begin(), seen.end(), folded) == seen.end()) {
                seen.push_back(folded);
                out.push_back(std::move(value));
            }
        }
    }
    return out;
}

Result<ValueData> ToValueData(store::ValueRow row) {
    // A stored name that is not valid UTF-8 is ERROR_REGISTRY_CORRUPT.
    auto name = Utf8ToUtf16(row.name);
    if (!name.ok()) {
        return Result<ValueData>::Fail(ERROR_REGISTRY_CORRUPT);
    }
    return Result<ValueData>::Ok(ValueData{std::move(name.value), row.type, std::move(row.data)});
}

// A key that may be deleted: not a hive root and not a user's hive.
DWORD CheckDeletable(Database& db, int64_t id) {
    auto row = store::GetKey(db, id);
    if (!row.ok()) {
        return row.error;
    }
    // Parent 0 marks a hive root, and a child of the users root is a user's hive; both are refused
    // with ERROR_ACCESS_DENIED.
    if (row.value.parent == 0 || row.value.parent == kUsersRootId) {
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

}  // namespace

const GENERIC_MAPPING& KeyGenericMapping() {
    // Generic read, write, execute and all map to KEY_READ, KEY_WRITE, KEY_EXECUTE and
    // KEY_ALL_ACCESS.
    static const GENERIC_MAPPING mapping{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
    return mapping;
}

Result<HKEY> OpenKey(HKEY parent, std::u16string_view subKey, DWORD options, REGSAM sam) {
    using R = Result<HKEY>;
    if ((options & kUnsupportedOptions) != 0) {
        return R::Fail(ERROR_NOT_SUPPORTED);
    }
    if ((sam & kViewBits) == kViewBits) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    auto parts = SplitPath(subKey);
    if (!parts.ok()) {
        return R::Fail(parts.error);
    }
    KeyObject opened;
    DWORD e = WithKey(parent, false, [&](Database& db, const KeyObject& obj) -> DWORD {
        // KEY_WOW64_32KEY selects the 32-bit view; asking for both view bits was refused above.
        auto found = Locate(db, obj, parts.value, (sam & KEY_WOW64_32KEY) != 0);
        if (!found.ok()) {
            return found.error;
        }
        // Access is checked only on the first found layer, with the view bits stripped; the
        // granted mask becomes the handle's rights.
        auto granted = CheckAccess(db, found.value.front(), sam & ~kViewBits);
        if (!granted.ok()) {
            return granted.error;
        }
        // Every found layer is kept, so an opened subkey of HKEY_CLASSES_ROOT still merges user
        // and machine entries.
        opened = KeyObject{db.path(), std::move(found.value), granted.value, obj.classesView};
        return ERROR_SUCCESS;
    });
    if (e != ERROR_SUCCESS) {
        return R::Fail(e);
    }
    // The handle is registered only after the transaction succeeded.
    return R::Ok(RegisterHandle(std::move(opened)));
}

Result<Created> CreateKey(HKEY parent, std::u16string_view subKey, std::u16string_view className,
                          DWORD options, REGSAM sam, const void* securityDescriptor) {
    using R = Result<Created>;
    if ((options & kUnsupportedOptions) != 0) {
        return R::Fail(ERROR_NOT_SUPPORTED);
    }
    if ((sam & kViewBits) == kViewBits) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    auto parts = SplitPath(subKey);
    auto cls = Utf16ToUtf8(className);
    if (!parts.ok() || !cls.ok()) {
        // A bad path reports its own error and a class name that does not convert reports
        // ERROR_INVALID_PARAMETER; when both fail, the path's error wins.
        return R::Fail(parts.ok() ? ERROR_INVALID_PARAMETER : parts.error);
    }
    std::optional<sec::Descriptor> given;
    if (securityDescriptor != nullptr) {
        // The caller's descriptor is parsed before any transaction; a failure is
        // ERROR_INVALID_SECURITY_DESCR.
        auto d = sec::ParseDescriptor(securityDescriptor);
        if (!d.ok()) {
            return R::Fail(ERROR_INVALID_SECURITY_DESCR);
        }
        given = std::move(d.value);
    }
    const bool view32 = (sam & KEY_WOW64_32KEY) != 0;
    const ACCESS_MASK wanted = sam & ~kViewBits;
    KeyObject opened;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    DWORD e = WithKey(parent, true, [&](Database& db, const KeyObject& obj) -> DWORD {
        auto found = Locate(db, obj, parts.value, view32);
        // An existing key is opened as OpenKey would open it and keeps REG_OPENED_EXISTING_KEY;
        // className and the given descriptor are ignored then.
        if (found.ok()) {
            auto granted = CheckAccess(db, found.value.front(), wanted);
            if (!granted.ok()) {
                return granted.error;
            }
            opened = KeyObject{db.path(), std::move(found.value), granted.value, obj.classesView};
            return ERROR_SUCCESS;
        }
        if (found.error != ERROR_FILE_NOT_FOUND) {
            return found.error;
        }
        // Create below the last layer: for HKEY_CLASSES_ROOT that is the machine's classes.
        auto route = RouteFor(db, obj.layers.back(), parts.value, view32 && !obj.classesView);
        if (!route.ok()) {
            return route.error;
        }
        // Walks the longest existing prefix: with parts {A, B, C} where only A exists, current
        // ends on A and next is 1, so B and C are created.
        int64_t current = route.value.from;
        size_t next = 0;
        for (; next < route.value.parts.size(); ++next) {
            auto child = store::FindChild(db, current, route.value.parts[next]);
            if (!child.ok()) {
                if (child.error != ERROR_FILE_NOT_FOUND) {
                    return child.error;
                }
                break;
            }
            current = child.value;
        }
        // When nothing of the path exists below the handle's own key, the handle must also hold
        // KEY_CREATE_SUB_KEY; predefined handles skip this step.
        if (current == obj.layers.back() && !IsPredefined(parent)) {
            if (DWORD denied = NeedAccess(obj, KEY_CREATE_SUB_KEY)) {
                return denied;
            }
        }
        // The deepest existing key's descriptor must also grant KEY_CREATE_SUB_KEY.
        auto allowed = CheckAccess(db, current, KEY_CREATE_SUB_KEY);
        if (!allowed.ok()) {
            return allowed.error;
        }
        const sec::Identity who = sec::CurrentIdentity();
        // Each new key inherits from the key made just before it, since current moves down each
        // round.
        for (; next < route.value.parts.size(); ++next) {
            auto parentSd = StoredDescriptor(db, current);
            if (!parentSd.ok()) {
                return parentSd.error;
            }
            sec::Descriptor sd = sec::InheritForChild(parentSd.value, who);
            const bool last = next + 1 == route.value.parts.size();
            // The caller's descriptor applies only to the last key; an owner or group it lacks is
            // taken from the inherited one.
            if (last && given) {
                given->owner = given->owner ? given->owner : sd.owner;
                given->group = given->group ? given->group : sd.group;
                sd = *given;
            }
            auto id =
                store::InsertKey(db, current, route.value.parts[next],
                                 sec::SerializeSelfRelative(sd), last ? cls.value : std::string());
            if (!id.ok()) {
                return id.error;
            }
            // The parent's modification time is updated for every key inserted below it.
            if (DWORD t = store::Touch(db, current)) {
                return t;
            }
            current = id.value;
        }
        disposition = REG_CREATED_NEW_KEY;
        // The new key's rights are not access-checked: they are the requested rights with generic
        // bits mapped, and MAXIMUM_ALLOWED adds KEY_ALL_ACCESS.
        ACCESS_MASK granted = sec::MapGeneric(wanted & ~MAXIMUM_ALLOWED, KeyGenericMapping());
        if ((wanted & MAXIMUM_ALLOWED) != 0) {
            granted |= KEY_ALL_ACCESS;
        }
        // A created key has one layer, even under HKEY_CLASSES_ROOT.
        opened = KeyObject{db.path(), {current}, granted, obj.classesView};
        return ERROR_SUCCESS;
    });
    if (e != ERROR_SUCCESS) {
        return R::Fail(e);
    }
    return R::Ok(Created{RegisterHandle(std::move(opened)), disposition});
}

DWORD CloseKey(HKEY key) {
    // Closing a predefined key does nothing and succeeds.
    if (IsPredefined(key)) {
        return ERROR_SUCCESS;
    }
    return CloseHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD CheckKey(HKEY key) {
    // Succeeds when the handle resolves and its key still exists.
    return WithKey(key, false, [](Database&, const KeyObject&) { return ERROR_SUCCESS; });
}

Result<ValueData> QueryValue(HKEY key, std::u16string_view name) {
    auto utf8 = ValueName(name);
    if (!utf8.ok()) {
        return Result<ValueData>::Fail(utf8.error);
    }
    Result<ValueData> out = Result<ValueData>::Fail(ERROR_FILE_NOT_FOUND);
    DWORD e = WithKey(key, false, [&](Database& db, const KeyObject& obj) -> DWORD {
        if (DWORD denied = NeedAccess(obj, KEY_QUERY_VALUE)) {
            return denied;
        }
        // Layers are searched in order; the first holding the name answers, and any error but a
        // missing value stops the search.
        for (int64_t layer : obj.layers) {
            auto row = store::GetValue(db, layer, utf8.value);
            if (row.ok()) {
                out = ToValueData(std::move(row.value));
                return out.error;
            }
            if (row.error != ERROR_FILE_NOT_FOUND) {
                return row.error;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
    return e == ERROR_SUCCESS ? out : Result<ValueData>::Fail(e);
}

DWORD SetValue(HKEY key, std::u16string_view name, DWORD type, const BYTE* data, size_t size) {
    auto utf8 = ValueName(name);
    if (!utf8.ok()) {
        return utf8.error;
    }
    if (size > 0 && data == nullptr) {
        return ERROR_NOACCESS;
    }
    return WithKey(key, true, [&](Database& db, const KeyObject& obj) -> DWORD {
        if (DWORD denied = NeedAccess(obj, KEY_SET_VALUE)) {
            return denied;
        }
        // Only the first layer is written.
        return store::PutValue(db, obj.layers.front(), utf8.value, type, data, size);
    });
}

DWORD DeleteValue(HKEY key, std::u16string_view name) {
    auto utf8 = ValueName(name);
    if (!utf8.ok()) {
        return utf8.error;
    }
    return WithKey(key, true, [&](Database& db, const KeyObject& obj) -> DWORD {
        if (DWORD denied = NeedAccess(obj, KEY_SET_VALUE)) {
            return denied;
        }
        // Removes the name from the first layer that has it; a lower layer's value of that name
        // stays.
        for (int64_t layer : obj.layers) {
            DWORD e = store::DropValue(db, layer, utf8.value);
            if (e != ERROR_FILE_NOT_FOUND) {
                return e;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

Result<std::u16string> EnumKey(HKEY key, DWORD index, FILETIME* lastWrite) {
    Result<std::u16string> out = Result<std::u16string>::Fail(ERROR_NO_MORE_ITEMS);
    DWORD e = WithKey(key, false, [&](Database& db, const KeyObject& obj) -> DWORD {
        if (DWORD denied = NeedAccess(obj, KEY_ENUMERATE_SUB_KEYS)) {
            return denied;
        }
        // Indexes count the merged list sorted by folded name, rebuilt on each call.
        auto children = MergedChildren(db, obj);
        if (index >= children.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        // lastWrite is optional; it is set before the name is converted, so a corrupt name still
        // overwrites it.
        if (lastWrite != nullptr) {
            *lastWrite = ToFileTime(children[index].mtime);
        }
        auto name = Utf8ToUtf16(children[index].name);
        out = name.ok() ? Result<std::u16string>::Ok(std::move(name.value))
                        : Result<std::u16string>::Fail(ERROR_REGISTRY_CORRUPT);
        return out.error;
    });
    return e == ERROR_SUCCESS ? out : Result<std::u16string>::Fail(e);
}

Result<ValueData> EnumValue(HKEY key, DWORD index) {
    Result<ValueData> out = Result<ValueData>::Fail(ERROR_NO_MORE_ITEMS);
    DWORD e = WithKey(key, false, [&](Database& db, const KeyObject& obj) -> DWORD {
        if (DWORD denied = NeedAccess(obj, KEY_QUERY_VALUE)) {
            return denied;
        }
        auto values = MergedValues(db, obj);
        if (index >= values.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        out = ToValueData(std::move(values[index]));
        return out.error;
    });
    return e == ERROR_SUCCESS ? out : Result<ValueData>::Fail(e);
}

Result<KeyInfo> QueryInfo(HKEY key) {
    KeyInfo info;
    DWORD e = WithKey(key, false, [&](Database& db, const KeyObject& obj) -> DWORD {
        // QueryInfo needs KEY_QUERY_VALUE, even for the subkey counts.
        if (DWORD denied = NeedAccess(obj, KEY_QUERY_VALUE)) {
            return denied;
        }
        auto children = MergedChildren(db, obj);
        info.subKeys = static_cast<DWORD>(children.size());
        for (const auto& child : children) {
            // Name lengths count UTF-16 code units, while maxValueLength counts data bytes.
            auto wide = Utf8ToUtf16(child.name);
            info.maxSubKeyLength =
                std::max(info.maxSubKeyLength, static_cast<DWORD>(wide.value.size()));
        }
        auto values = MergedValues(db, obj);
        info.values = static_cast<DWORD>(values.size());
        for (const auto& value : values) {
            auto wide = Utf8ToUtf16(value.name);
            info.maxValueNameLength =
                std::max(info.maxValueNameLength, static_cast<DWORD>(wide.value.size()));
            info.maxValueLength =
                std::max(info.maxValueLength, static_cast<DWORD>(value.data.size()));
        }
        // A descriptor that cannot be read gives securityLength 0 rather than an error.
        auto sd = store::GetSecurity(db, obj.layers.front());
        info.securityLength = sd.ok() ? static_cast<DWORD>(sd.value.size()) : 0;
        // The last write time is the first layer's.
        auto row = store::GetKey(db, obj.layers.front());
        if (!row.ok()) {
            return row.error;
        }
        info.lastWrite = ToFileTime(row.value.mtime);
        return ERROR_SUCCESS;
    });
    return e == ERROR_SUCCESS ? Result<KeyInfo>::Ok(info) : Result<KeyInfo>::Fail(e);
}

DWORD DeleteKey(HKEY key, std::u16string_view subKey, REGSAM sam) {
    if ((sam & kViewBits) == kViewBits) {
        return ERROR_INVALID_PARAMETER;
    }
    auto parts = SplitPath(subKey);
    if (!parts.ok()) {
        return parts.error;
    }
    return WithKey(key, true, [&](Database& db, const KeyObject& obj) -> DWORD {
        auto found = Locate(db, obj, parts.value, (sam & KEY_WOW64_32KEY) != 0);
        if (!found.ok()) {
            return found.error;
        }
        // Only the first found layer is deleted.
        int64_t target = found.value.front();
        if (DWORD e = CheckDeletable(db, target)) {
            return e;
        }
        if (store::ChildCount(db, target) > 0) {
            return ERROR_ACCESS_DENIED;  // Windows refuses to delete a key with subkeys
        }
        // DELETE is checked on the target's own descriptor, not on the handle's rights.
        auto granted = CheckAccess(db, target, DELETE);
        if (!granted.ok()) {
            return granted.error;
        }
        return store::DropKey(db, target);
    });
}

DWORD DeleteTree(HKEY key, std::u16string_view subKey, bool includeSelf) {
    auto parts = SplitPath(subKey);
    if (!parts.ok()) {
        return parts.error;
    }
    // With an empty subKey and includeSelf false only the key's contents go; otherwise the located
    // key itself goes as well.
    const bool whole = !parts.value.empty() || includeSelf;
    return WithKey(key, true, [&](Database& db, const KeyObject& obj) -> DWORD {
        // DeleteTree never reroutes to the 32-bit view.
        auto found = Locate(db, obj, parts.value, false);
        if (!found.ok()) {
            return found.error;
        }
        int64_t top = found.value.front();
        if (whole) {
            if (DWORD e = CheckDeletable(db, top)) {
                return e;
            }
        } else if (DWORD denied = NeedAccess(obj, KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS)) {
            return denied;
        }
        // Every key that goes away must allow its deletion; nothing is removed otherwise.
        auto subtree = store::Subtree(db, top);
        // All DELETE checks finish before the first drop; a top key that stays is not checked.
        for (int64_t id : subtree) {
            if (id == top && !whole) {
                continue;
            }
            auto granted = CheckAccess(db, id, DELETE);
            if (!granted.ok()) {
                return granted.error;
            }
        }
        if (whole) {
            return store::DropKey(db, top);
        }
        // Each child is found again by its folded name and dropped; the kept key's values are
        // dropped after its children.
        for (const auto& child : store::Children(db, top)) {
            auto id = store::FindChild(db, top, child.lname);
            if (DWORD e = id.ok() ? store::DropKey(db, id.value) : id.error) {
                return e;
            }
        }
        for (const auto& value : store::Values(db, top)) {
            if (DWORD e = store::DropValue(db, top, value.name)) {
                return e;
            }
        }
        return ERROR_SUCCESS;
    });
}

Result<std::vector<BYTE>> GetKeySecurity(HKEY key, SECURITY_INFORMATION info) {
    using R = Result<std::vector<BYTE>>;
    // Any request for the SACL is refused with ERROR_PRIVILEGE_NOT_HELD.
    if ((info & SACL_SECURITY_INFORMATION) != 0) {
        return R::Fail(ERROR_PRIVILEGE_NOT_HELD);
    }
    std::vector<BYTE> out;
    DWORD e = WithKey(key, false, [&](Database& db, const KeyObject& obj) -> DWORD {
        if (DWORD denied = NeedAccess(obj, READ_CONTROL)) {
            return denied;
        }
        auto d = StoredDescriptor(db, obj.layers.front());
        if (!d.ok()) {
            return d.error;
        }
        // Only the parts named by info are serialized.
        out = sec::SerializeSelfRelative(d.value, info);
        return ERROR_SUCCESS;
    });
    return e == ERROR_SUCCESS ? R::Ok(std::move(out)) : R::Fail(e);
}

DWORD SetKeySecurity(HKEY key, SECURITY_INFORMATION info, const void* securityDescriptor) {
    if ((info & SACL_SECURITY_INFORMATION) != 0) {
        return ERROR_PRIVILEGE_NOT_HELD;
    }
    auto given = sec::ParseDescriptor(securityDescriptor);
    if (!given.ok()) {
        return ERROR_INVALID_SECURITY_DESCR;
    }
    // WRITE_DAC is needed for the DACL and WRITE_OWNER for owner or group; with neither requested,
    // no right is needed and the descriptor is written back unchanged.
    ACCESS_MASK needed = 0;
    if ((info & DACL_SECURITY_INFORMATION) != 0)
        needed |= WRITE_DAC;
    if ((info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) != 0)
        needed |= WRITE_OWNER;
    return WithKey(key, true, [&](Database& db, const KeyObject& obj) -> DWORD {
        if (DWORD denied = NeedAccess(obj, needed)) {
            return denied;
        }
        auto current = StoredDescriptor(db, obj.layers.front());
        if (!current.ok()) {
            return current.error;
        }
        sec::Descriptor next = current.value;
        // Owner and group are replaced only when requested and when the given descriptor has one.
        if ((info & OWNER_SECURITY_INFORMATION) != 0 && given.value.owner)
            next.owner = given.value.owner;
        if ((info & GROUP_SECURITY_INFORMATION) != 0 && given.value.group)
            next.group = given.value.group;
        if ((info & DACL_SECURITY_INFORMATION) != 0) {
            // The DACL is replaced whole, its presence flag included.
            next.daclPresent = given.value.daclPresent;
            next.dacl = given.value.dacl;
        }
        // The merged descriptor is stored on the first layer only.
        return store::SetSecurity(db, obj.layers.front(), sec::SerializeSelfRelative(next));
    });
}

}  // namespace win32::registry
