// The registry's operations: opening, creating and closing keys.
#include "registry/Registry.h"

#include "base/text.h"
#include "registry/KeyAccess.h"
#include "registry/ServiceClient.h"

namespace win32::registry {

using namespace detail;

// Maps generic rights to key rights for CreateKey's granted mask; the static is built on first use
// and shared.
const GENERIC_MAPPING& KeyGenericMapping() {
    static const GENERIC_MAPPING mapping{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
    return mapping;
}

// Opens an existing key. The handle is registered only after WithKey succeeds, so a failed lookup
// or access check leaves no handle behind.
Result<HKEY> OpenKey(HKEY parent, std::u16string_view subKey, DWORD options, REGSAM sam) {
    if (service::ThroughService()) {
        return service::OpenKey(parent, subKey, options, sam);
    }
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
        auto found = Locate(db, obj, parts.value, (sam & KEY_WOW64_32KEY) != 0);
        if (!found.ok()) {
            return found.error;
        }
        // View bits are stripped before the check, and the granted mask it returns becomes the
        // handle's access.
        auto granted = CheckAccess(db, found.value.front(), sam & ~kViewBits);
        if (!granted.ok()) {
            return granted.error;
        }
        // The handle keeps every id Locate found and takes classesView from the parent handle.
        opened = KeyObject{db.path(), std::move(found.value), granted.value, obj.classesView};
        return ERROR_SUCCESS;
    });
    if (e != ERROR_SUCCESS) {
        return R::Fail(e);
    }
    return R::Ok(RegisterHandle(std::move(opened)));
}

// Opens the key if it exists, with disposition REG_OPENED_EXISTING_KEY; otherwise it creates each
// missing level and reports REG_CREATED_NEW_KEY.
Result<Created> CreateKey(HKEY parent, std::u16string_view subKey, std::u16string_view className,
                          DWORD options, REGSAM sam, const void* securityDescriptor) {
    if (service::ThroughService()) {
        return service::CreateKey(parent, subKey, className, options, sam, securityDescriptor);
    }
    using R = Result<Created>;
    if ((options & kUnsupportedOptions) != 0) {
        return R::Fail(ERROR_NOT_SUPPORTED);
    }
    if ((sam & kViewBits) == kViewBits) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    auto parts = SplitPath(subKey);
    auto cls = Utf16ToUtf8(className);
    // A bad path reports SplitPath's error, and a class name that fails to convert reports
    // ERROR_INVALID_PARAMETER.
    if (!parts.ok() || !cls.ok()) {
        return R::Fail(parts.ok() ? ERROR_INVALID_PARAMETER : parts.error);
    }
    std::optional<sec::Descriptor> given;
    // The caller's descriptor is parsed before the database is touched, so a malformed one fails
    // with nothing written.
    if (securityDescriptor != nullptr) {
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
        if (found.ok()) {
            auto granted = CheckAccess(db, found.value.front(), wanted);
            if (!granted.ok()) {
                return granted.error;
            }
            opened = KeyObject{db.path(), std::move(found.value), granted.value, obj.classesView};
            return ERROR_SUCCESS;
        }
        // Only a missing key goes on to creation; any other lookup error is returned as it is.
        if (found.error != ERROR_FILE_NOT_FOUND) {
            return found.error;
        }
        // Create below the last layer: for HKEY_CLASSES_ROOT that is the machine's classes.
        auto route = RouteFor(db, obj.layers.back(), parts.value, view32 && !obj.classesView);
        if (!route.ok()) {
            return route.error;
        }
        // Walks through the parts that exist, and next stops at the first missing one. Example:
        // with parts A, B, C and only A present, current is left at A and next at 1, so B and C
        // are created.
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
        // The handle's own KEY_CREATE_SUB_KEY is needed only when no level below it exists yet and
        // it is not predefined; the stored access check on the deepest existing key runs in every
        // case.
        if (current == obj.layers.back() && !IsPredefined(parent)) {
            if (DWORD denied = NeedAccess(obj, KEY_CREATE_SUB_KEY)) {
                return denied;
            }
        }
        auto allowed = CheckAccess(db, current, KEY_CREATE_SUB_KEY);
        if (!allowed.ok()) {
            return allowed.error;
        }
        const sec::Identity who = Caller();
        // Each new key holds about what its parent's security and its own name take.
        if (DWORD e = WithinQuota(db, current, [&]() -> Result<int64_t> {
                auto parentSecurity = store::GetSecurity(db, current);
                if (!parentSecurity.ok()) {
                    return Result<int64_t>::Fail(parentSecurity.error);
                }
                auto growth = static_cast<int64_t>(cls.value.size());
                for (size_t i = next; i < route.value.parts.size(); ++i) {
                    growth += static_cast<int64_t>(2 * route.value.parts[i].size() +
                                                   parentSecurity.value.size());
                }
                return Result<int64_t>::Ok(growth);
            })) {
            return e;
        }
        for (; next < route.value.parts.size(); ++next) {
            // current moves to each new key, so every level inherits from the one just made.
            auto parentSd = StoredDescriptor(db, current);
            if (!parentSd.ok()) {
                return parentSd.error;
            }
            sec::Descriptor sd = sec::InheritForChild(parentSd.value, who);
            const bool last = next + 1 == route.value.parts.size();
            // A given descriptor applies to the last key only, and takes the inherited owner or
            // group where it lacks one.
            if (last && given) {
                given->owner = given->owner ? given->owner : sd.owner;
                given->group = given->group ? given->group : sd.group;
                sd = *given;
            }
            // Intermediate keys get an empty class name.
            auto id =
                store::InsertKey(db, current, route.value.parts[next],
                                 sec::SerializeSelfRelative(sd), last ? cls.value : std::string());
            if (!id.ok()) {
                return id.error;
            }
            if (DWORD t = store::Touch(db, current)) {
                return t;
            }
            current = id.value;
        }
        disposition = REG_CREATED_NEW_KEY;
        // The new key's access is not checked against its descriptor. The requested rights are
        // mapped through KeyGenericMapping, and MAXIMUM_ALLOWED grants KEY_ALL_ACCESS.
        ACCESS_MASK granted = sec::MapGeneric(wanted & ~MAXIMUM_ALLOWED, KeyGenericMapping());
        if ((wanted & MAXIMUM_ALLOWED) != 0) {
            granted |= KEY_ALL_ACCESS;
        }
        // The handle holds only the new key's id.
        opened = KeyObject{db.path(), {current}, granted, obj.classesView};
        return ERROR_SUCCESS;
    });
    if (e != ERROR_SUCCESS) {
        return R::Fail(e);
    }
    return R::Ok(Created{RegisterHandle(std::move(opened)), disposition});
}

DWORD CloseKey(HKEY key) {
    if (service::ThroughService()) {
        return service::CloseKey(key);
    }
    // Predefined handles are not closed; closing one reports success.
    if (IsPredefined(key)) {
        return ERROR_SUCCESS;
    }
    return CloseHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD CheckKey(HKEY key) {
    if (service::ThroughService()) {
        return service::CheckKey(key);
    }
    // Only checks that the handle resolves; the callback does nothing.
    return WithKey(key, false, [](Database&, const KeyObject&) { return ERROR_SUCCESS; });
}

}  // namespace win32::registry
