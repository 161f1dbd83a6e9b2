// The registry's operations: deleting a key or a whole tree.
#include "registry/Registry.h"

#include "base/text.h"
#include "registry/KeyAccess.h"
#include "registry/ServiceClient.h"

namespace win32::registry {

using namespace detail;

// Removes one key that has no subkeys. When service::ThroughService answers true, the whole
// request goes to the service and none of the checks below run here.
DWORD DeleteKey(HKEY key, std::u16string_view subKey, REGSAM sam) {
    if (service::ThroughService()) {
        return service::DeleteKey(key, subKey, sam);
    }
    // Setting both bits of kViewBits at once is refused before any lookup; KEY_WOW64_32KEY alone
    // sets Locate's flag.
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
        // Locate answers a list of ids, and its first entry is the key that is deleted.
        int64_t target = found.value.front();
        if (DWORD e = CheckDeletable(db, target)) {
            return e;
        }
        // This check runs before the DELETE access check, so a key with subkeys fails with
        // ERROR_ACCESS_DENIED even where DELETE would be granted.
        if (store::ChildCount(db, target) > 0) {
            return ERROR_ACCESS_DENIED;  // Windows refuses to delete a key with subkeys
        }
        auto granted = CheckAccess(db, target, DELETE);
        if (!granted.ok()) {
            return granted.error;
        }
        return store::DropKey(db, target);
    });
}

// Removes a key with its whole subtree. With an empty subKey and includeSelf false, the handle's
// key stays and only its subkeys and values go.
DWORD DeleteTree(HKEY key, std::u16string_view subKey, bool includeSelf) {
    if (service::ThroughService()) {
        return service::DeleteTree(key, subKey, includeSelf);
    }
    auto parts = SplitPath(subKey);
    if (!parts.ok()) {
        return parts.error;
    }
    // Example: an empty subKey with includeSelf false gives whole false, so the handle itself must
    // hold KEY_SET_VALUE and KEY_ENUMERATE_SUB_KEYS instead of the top key passing CheckDeletable.
    const bool whole = !parts.value.empty() || includeSelf;
    return WithKey(key, true, [&](Database& db, const KeyObject& obj) -> DWORD {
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
        for (int64_t id : subtree) {
            // The top key is skipped when it stays, since it is not deleted.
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
        // Each child is looked up again by its folded name before DropKey, which removes that
        // child's subtree as well.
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

}  // namespace win32::registry
