// The registry's operations: reading and writing the stored security of a key.
#include "registry/Registry.h"

#include "base/text.h"
#include "registry/KeyAccess.h"
#include "registry/ServiceClient.h"

namespace win32::registry {

using namespace detail;

Result<std::vector<BYTE>> GetKeySecurity(HKEY key, SECURITY_INFORMATION info) {
    if (service::ThroughService()) {
        return service::GetKeySecurity(key, info);
    }
    using R = Result<std::vector<BYTE>>;
    // SACL requests are refused before the key is even opened, whatever access the handle holds.
    if ((info & SACL_SECURITY_INFORMATION) != 0) {
        return R::Fail(ERROR_PRIVILEGE_NOT_HELD);
    }
    std::vector<BYTE> out;
    DWORD e = WithKey(key, false, [&](Database& db, const KeyObject& obj) -> DWORD {
        if (DWORD denied = NeedAccess(obj, READ_CONTROL)) {
            return denied;
        }
        // Only the first of the object's layers supplies the descriptor that is read.
        auto d = StoredDescriptor(db, obj.layers.front());
        if (!d.ok()) {
            return d.error;
        }
        out = sec::SerializeSelfRelative(d.value, info);
        return ERROR_SUCCESS;
    });
    return e == ERROR_SUCCESS ? R::Ok(std::move(out)) : R::Fail(e);
}

DWORD SetKeySecurity(HKEY key, SECURITY_INFORMATION info, const void* securityDescriptor) {
    if (service::ThroughService()) {
        return service::SetKeySecurity(key, info, securityDescriptor);
    }
    if ((info & SACL_SECURITY_INFORMATION) != 0) {
        return ERROR_PRIVILEGE_NOT_HELD;
    }
    // The input is parsed before the key is opened, so a malformed descriptor fails with
    // ERROR_INVALID_SECURITY_DESCR without any access check.
    auto given = sec::ParseDescriptor(securityDescriptor);
    if (!given.ok()) {
        return ERROR_INVALID_SECURITY_DESCR;
    }
    // The access needed follows the parts being written. For example, OWNER plus DACL needs
    // WRITE_OWNER | WRITE_DAC, and GROUP alone needs WRITE_OWNER.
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
        // Owner and group are replaced only when the given descriptor carries one. The DACL and
        // its present flag are copied as given whenever DACL is requested. Parts not named in info
        // keep their stored values.
        if ((info & OWNER_SECURITY_INFORMATION) != 0 && given.value.owner)
            next.owner = given.value.owner;
        if ((info & GROUP_SECURITY_INFORMATION) != 0 && given.value.group)
            next.group = given.value.group;
        if ((info & DACL_SECURITY_INFORMATION) != 0) {
            next.daclPresent = given.value.daclPresent;
            next.dacl = given.value.dacl;
        }
        const std::vector<BYTE> stored = sec::SerializeSelfRelative(next);
        // WithinQuota gets the size change of the stored descriptor. For example, 120 stored bytes
        // replaced by 152 asks for 32 more. A failed read of the current bytes fails the check
        // itself.
        DWORD e = WithinQuota(db, obj.layers.front(), [&]() -> Result<int64_t> {
            auto before = store::GetSecurity(db, obj.layers.front());
            return before.ok() ? Result<int64_t>::Ok(static_cast<int64_t>(stored.size()) -
                                                     static_cast<int64_t>(before.value.size()))
                               : Result<int64_t>::Fail(before.error);
        });
        // The descriptor is written only after the quota check has passed.
        return e != ERROR_SUCCESS ? e : store::SetSecurity(db, obj.layers.front(), stored);
    });
}

}  // namespace win32::registry
