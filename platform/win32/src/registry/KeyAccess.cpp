/*
 * Turns registry handles and subkey paths into stored key ids for each call, and checks the
 * caller's rights against each key's stored security descriptor. Per-thread state set by
 * ScopedRegistryCaller chooses whose identity the checks run for and which quotas WithinQuota
 * applies; it also records why the last quota refusal happened. A predefined or open handle
 * resolves to a KeyObject of one or more layers. Locate, MergedChildren and MergedValues walk
 * those layers in priority order, and RouteFor adds the 32-bit redirection. PrepareRoot must run
 * before a transaction that resolves HKEY_CURRENT_USER or HKEY_CLASSES_ROOT, because Resolve
 * itself never creates the user's hive.
 */
#include "registry/KeyAccess.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "base/text.h"
#include "registry/Service.h"

namespace win32::registry::detail {

namespace {
// Empty means checks run for the process's own identity.
thread_local std::optional<sec::Identity> t_caller;
thread_local CallerLimits t_limits;  // none: the owner's
// Holds the cause of the latest quota refusal on this thread until TakeQuotaRefusal reads it.
thread_local QuotaRefusal t_refusal = QuotaRefusal::None;

// Every quota refusal returns the same error code, so the cause is kept aside for callers that
// need to tell the cases apart.
DWORD Refuse(QuotaRefusal cause) {
    t_refusal = cause;
    return ERROR_NOT_ENOUGH_QUOTA;
}
}  // namespace

sec::Identity Caller() {
    return t_caller ? *t_caller : sec::CurrentIdentity();
}

Result<Database*> Db() {
    return Database::ForThisThread();
}

// Splits a subkey path into its elements (UTF-8). A trailing '\' is allowed; a leading one or
// an empty element in the middle is ERROR_BAD_PATHNAME.
Result<std::vector<std::string>> SplitPath(std::u16string_view path) {
    using R = Result<std::vector<std::string>>;
    std::vector<std::string> parts;
    // No elements; walking an empty list leaves the key where it started.
    if (path.empty()) {
        return R::Ok(std::move(parts));
    }
    if (path.front() == u'\\') {
        return R::Fail(ERROR_BAD_PATHNAME);
    }
    // Only one trailing separator is dropped: "a\\" gives {"a"}, but "a\\\\" becomes "a\\" and
    // then fails on its empty last element.
    if (path.back() == u'\\') {
        path.remove_suffix(1);
    }
    size_t start = 0;
    // Using <= lets the last element, which has no separator after it, be read. For "a\\b" the
    // loop reads "a", then "b", and stops with start at 4.
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) {
            end = path.size();
        }
        std::u16string_view part = path.substr(start, end - start);
        if (part.empty()) {
            return R::Fail(ERROR_BAD_PATHNAME);
        }
        // The limit is counted in UTF-16 code units, before the element is converted.
        if (part.size() > kMaxKeyNameLength) {
            return R::Fail(ERROR_INVALID_PARAMETER);
        }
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
    return utf8.ok() ? utf8 : Result<std::string>::Fail(ERROR_INVALID_PARAMETER);
}

Result<sec::Descriptor> StoredDescriptor(Database& db, int64_t id) {
    auto bytes = store::GetSecurity(db, id);
    if (!bytes.ok()) {
        return Result<sec::Descriptor>::Fail(bytes.error);
    }
    auto d = sec::ParseSelfRelative(bytes.value.data(), bytes.value.size());
    // A stored descriptor that doesn't parse is reported as a corrupt registry, not as a parse
    // error.
    return d.ok() ? d : Result<sec::Descriptor>::Fail(ERROR_REGISTRY_CORRUPT);
}

Result<ACCESS_MASK> CheckAccess(Database& db, int64_t id, ACCESS_MASK desired) {
    auto d = StoredDescriptor(db, id);
    if (!d.ok()) {
        return Result<ACCESS_MASK>::Fail(d.error);
    }
    return sec::AccessCheck(d.value, desired, KeyGenericMapping(), Caller());
}

// The descriptor of a user's own hive: the user, LocalSystem and Administrators have full
// access, inherited below.
std::vector<BYTE> UserHiveDescriptor(const sec::Identity& who) {
    sec::Descriptor d = sec::MachineDefaultDescriptor(KEY_ALL_ACCESS, 0);
    d.owner = who.user;
    // A root caller gets no ACE of its own and has only what the machine default grants.
    if (!who.isRoot) {
        d.dacl.push_back(
            {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, who.user});
    }
    return sec::SerializeSelfRelative(d);
}

// The calling user's hive under HKEY_USERS, created on first use.
Result<int64_t> UserHive(Database& db, bool create) {
    sec::Identity who = Caller();
    std::string name = sec::SidToString(who.user);
    auto found = store::FindChild(db, kUsersRootId, name);
    // The lookup is returned as is when the hive exists, when the lookup fails with any error
    // other than not-found, or when creation wasn't asked for.
    if (found.ok() || found.error != ERROR_FILE_NOT_FOUND || !create) {
        return found;
    }
    Result<int64_t> created = Result<int64_t>::Fail(ERROR_INTERNAL_ERROR);
    DWORD e = db.Write([&]() -> DWORD {
        created = store::FindChild(db, kUsersRootId, name);  // another process may have made it
        if (created.ok()) {
            return ERROR_SUCCESS;
        }
        created = store::InsertKey(db, kUsersRootId, name, UserHiveDescriptor(who), "");
        return created.error;
    });
    // An error from the transaction wins; otherwise `created` holds the id that was found again or
    // newly inserted.
    return e == ERROR_SUCCESS ? created : Result<int64_t>::Fail(e);
}

// Makes sure the user's hive exists before a transaction that needs it (it is created in a
// transaction of its own).
DWORD PrepareRoot(Database& db, HKEY key) {
    // Resolve finds the user's hive without creating it, and HKEY_CLASSES_ROOT needs that hive for
    // its user layer, so both roots are prepared here.
    if (key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT) {
        return UserHive(db, true).error;
    }
    return ERROR_SUCCESS;
}

Result<int64_t> Walk(Database& db, int64_t from, const std::vector<std::string>& parts) {
    int64_t current = from;
    for (const std::string& part : parts) {
        auto next = store::FindChild(db, current, part);
        if (!next.ok()) {
            // Stops at the first element that is missing or unreadable and passes its error on.
            return next;
        }
        current = next.value;
    }
    return Result<int64_t>::Ok(current);
}

Result<Route> RouteFor(Database& db, int64_t base, const std::vector<std::string>& parts,
                       bool view32) {
    if (!view32) {
        return Result<Route>::Ok(Route{base, parts});
    }
    auto path = store::PathOf(db, base);
    if (!path.ok()) {
        return Result<Route>::Fail(path.error);
    }
    // Only keys in the machine hive are redirected; any other hive keeps its base and its parts.
    if (path.value.hiveRoot != kMachineRootId) {
        return Result<Route>::Ok(Route{base, parts});
    }
    std::vector<std::string> full = path.value.folded;
    full.insert(full.end(), parts.begin(), parts.end());
    // For example, base HKEY_LOCAL_MACHINE\Software with parts {"Foo"} gives {"software",
    // "WOW6432Node", "Foo"}, walked from the machine root. A path that already goes through
    // WOW6432Node is left as it is.
    if (!full.empty() && store::Fold(full[0]) == "software" &&
        (full.size() == 1 || store::Fold(full[1]) != "wow6432node")) {
        full.insert(full.begin() + 1, "WOW6432Node");
    }
    return Result<Route>::Ok(Route{kMachineRootId, std::move(full)});
}

// The object behind a handle: a predefined key resolved for this process, or an open handle
// whose key must still exist.
Result<KeyObject> Resolve(Database& db, HKEY key) {
    using R = Result<KeyObject>;
    KeyObject obj;
    // Recorded so that a handle opened against another database is refused later.
    obj.database = db.path();
    if (IsPredefined(key)) {
        if (key == HKEY_LOCAL_MACHINE) {
            obj.layers = {kMachineRootId};
        } else if (key == HKEY_USERS) {
            obj.layers = {kUsersRootId};
        } else {
            auto hive = UserHive(db, false);
            if (!hive.ok()) {
                return R::Fail(hive.error);
            }
            if (key == HKEY_CURRENT_USER) {
                obj.layers = {hive.value};
            } else {
                obj.classesView = true;
                auto user = Walk(db, hive.value, {"software", "classes"});
                if (user.ok()) {
                    obj.layers.push_back(user.value);
                }
                auto machine = Walk(db, kMachineRootId, {"software", "classes"});
                if (machine.ok()) {
                    obj.layers.push_back(machine.value);
                }
                if (obj.layers.empty()) {
                    return R::Fail(ERROR_FILE_NOT_FOUND);
                }
            }
        }
        // Rights to a predefined key are worked out again on each resolve. A failed check grants
        // nothing but does not fail the resolve, so NeedAccess refuses later operations instead.
        auto granted = CheckAccess(db, obj.layers.front(), MAXIMUM_ALLOWED);
        obj.access = granted.ok() ? granted.value : 0;
        return R::Ok(std::move(obj));
    }
    auto found = FindHandle(key);
    if (!found || found->database != db.path()) {
        return R::Fail(ERROR_INVALID_HANDLE);
    }
    // Only the highest-priority layer is checked, so an open handle whose key was deleted reports
    // ERROR_KEY_DELETED.
    if (!store::KeyExists(db, found->layers.front())) {
        return R::Fail(ERROR_KEY_DELETED);
    }
    return R::Ok(*found);
}

DWORD NeedAccess(const KeyObject& obj, ACCESS_MASK rights) {
    // Every requested bit must be granted: with access 0x3, rights 0x1 succeed and rights 0x5 are
    // denied.
    return (obj.access & rights) == rights ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Finds `parts` below every layer of `parent`; the found keys, in layer order.
Result<std::vector<int64_t>> Locate(Database& db, const KeyObject& parent,
                                    const std::vector<std::string>& parts, bool view32) {
    std::vector<int64_t> found;
    for (int64_t layer : parent.layers) {
        // The classes view is never redirected into WOW6432Node.
        auto route = RouteFor(db, layer, parts, view32 && !parent.classesView);
        if (!route.ok()) {
            return Result<std::vector<int64_t>>::Fail(route.error);
        }
        auto id = Walk(db, route.value.from, route.value.parts);
        // A layer without the path is skipped; any other error ends the search.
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

FILETIME ToFileTime(int64_t ticks) {
    FILETIME ft;
    // Splits the 64-bit tick count into two halves: 0x100000002 gives low 2 and high 1.
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    return ft;
}

// Subkeys of every layer, merged by folded name (the first layer's spelling wins).
std::vector<store::ChildRow> MergedChildren(Database& db, const KeyObject& obj) {
    std::map<std::string, store::ChildRow> merged;
    for (int64_t layer : obj.layers) {
        for (auto& child : store::Children(db, layer)) {
            // emplace leaves an existing entry in place, so an earlier layer wins. The output
            // comes out sorted by folded name, in map order.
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
    std::vector<std::string> seen;
    for (int64_t layer : obj.layers) {
        for (auto& value : store::Values(db, layer)) {
            std::string folded = store::Fold(value.name);
            // Values keep the store's order within each layer, and a folded name already seen in
            // an earlier layer is skipped.
            if (std::find(seen.begin(), seen.end(), folded) == seen.end()) {
                seen.push_back(folded);
                out.push_back(std::move(value));
            }
        }
    }
    return out;
}

Result<ValueData> ToValueData(store::ValueRow row) {
    auto name = Utf8ToUtf16(row.name);
    if (!name.ok()) {
        // A stored name that won't convert back to UTF-16 counts as corruption.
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
    // A parent of 0 marks a hive root, and a parent of kUsersRootId marks a user's hive; both are
    // refused.
    if (row.value.parent == 0 || row.value.parent == kUsersRootId) {
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

DWORD WithinQuota(Database& db, int64_t key, const std::function<Result<int64_t>()>& growth) {
    const uint64_t hiveQuota = t_limits.hiveQuota;
    const uint64_t usersQuota = t_limits.usersQuota;
    // Without any limit, growth is never computed.
    if (hiveQuota == 0 && usersQuota == 0 && !t_limits.keepFree) {
        return ERROR_SUCCESS;
    }
    const Result<int64_t> grows = growth();
    // A failed growth computation passes its error on; a write that grows by zero or less is not
    // checked further.
    if (!grows.ok() || grows.value <= 0) {
        return grows.error;
    }
    const auto grown = static_cast<uint64_t>(grows.value);
    // The margin stays for the owner's writes, and covers the database's own overhead (pages,
    // its log) on top of what a write counts.
    if (t_limits.keepFree &&
        !LeavesFree(t_limits.volumeFree, db.path(), grown, t_limits.freeMargin)) {
        // Free space is checked before either quota.
        return Refuse(QuotaRefusal::FreeSpace);
    }
    if (hiveQuota == 0 && usersQuota == 0) {
        return ERROR_SUCCESS;
    }
    auto hive = store::UserHiveOf(db, key);
    // A key outside every user hive (id 0) is not counted against the quotas.
    if (!hive.ok() || hive.value == 0) {
        return hive.error;
    }
    // Asked first in any case: a hive counted for the first time joins the total.
    auto used = store::HiveBytes(db, hive.value);
    if (!used.ok()) {
        return used.error;
    }
    // With hiveQuota 1000, 900 bytes used and 150 bytes grown, the total of 1050 is refused.
    if (hiveQuota != 0 && static_cast<uint64_t>(used.value) + grown > hiveQuota) {
        return Refuse(QuotaRefusal::Hive);
    }
    if (usersQuota == 0) {
        return ERROR_SUCCESS;
    }
    auto all = store::AllHivesBytes(db);
    if (!all.ok()) {
        return all.error;
    }
    // The same test against the total of all user hives, which includes this hive's bytes from the
    // HiveBytes call above.
    return static_cast<uint64_t>(all.value) + grown > usersQuota ? Refuse(QuotaRefusal::AllUsers)
                                                                 : ERROR_SUCCESS;
}

}  // namespace win32::registry::detail

namespace win32::registry {

namespace {
// keepFree keeps its default, so this form sets only the two quotas.
CallerLimits Quotas(uint64_t hiveQuota, uint64_t usersQuota) {
    CallerLimits limits;
    limits.hiveQuota = hiveQuota;
    limits.usersQuota = usersQuota;
    return limits;
}
}  // namespace

ScopedRegistryCaller::ScopedRegistryCaller(uid_t uid, gid_t gid, uint64_t hiveQuota,
                                           uint64_t usersQuota)
    : ScopedRegistryCaller(uid, gid, Quotas(hiveQuota, usersQuota)) {}

ScopedRegistryCaller::ScopedRegistryCaller(uid_t uid, gid_t gid, CallerLimits limits) {
    detail::t_caller = security::IdentityForUid(uid, gid);
    detail::t_limits = std::move(limits);
    // Cleared so that a cause left from an earlier scope isn't reported for this one.
    detail::t_refusal = QuotaRefusal::None;
}

// t_refusal is left alone, so TakeQuotaRefusal can still read a refusal after the scope ends.
ScopedRegistryCaller::~ScopedRegistryCaller() {
    detail::t_caller.reset();
    detail::t_limits = CallerLimits{};
}

QuotaRefusal TakeQuotaRefusal() {
    // Reads the cause and clears it, so each refusal is reported only once.
    return std::exchange(detail::t_refusal, QuotaRefusal::None);
}

}  // namespace win32::registry
