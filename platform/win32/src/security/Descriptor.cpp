/*
 * Converts security descriptors between their binary layouts and the Descriptor value, then uses
 * them. ParseSelfRelative and the self-relative branch of ParseDescriptor both go through
 * ParseRelative, which reads the owner and group with ReadSid and the DACL with ParseAclBytes; the
 * absolute form is read from a copied SECURITY_DESCRIPTOR. SerializeSelfRelative appends header
 * space, owner, group and SerializeAcl's bytes, and writes the header with the recorded offsets
 * last. AccessCheck evaluates a Descriptor against an Identity, and InheritForChild and
 * MachineDefaultDescriptor build new ones. Parsing keeps only access-allowed and access-denied
 * entries, so anything re-serialised holds only those.
 */
#include "security/Descriptor.h"

#include <cstring>
#include <utility>

namespace win32::security {

namespace {

// Reads go through memcpy so any offset inside a byte buffer can be read without an alignment
// requirement; values are in host byte order.
WORD ReadWord(const BYTE* p) {
    WORD v;
    std::memcpy(&v, p, 2);
    return v;
}
DWORD ReadDword(const BYTE* p) {
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}
void AppendBytes(std::vector<BYTE>& out, const void* p, size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    out.insert(out.end(), b, b + n);
}

// Reads an ACL of at most `max` bytes (its own size field bounds it).
Result<std::vector<Ace>> ParseAclBytes(const BYTE* p, size_t max) {
    using R = Result<std::vector<Ace>>;
    // The 8-byte ACL header must fit before its revision, size and entry count are read at offsets
    // 0, 2 and 4.
    if (max < sizeof(ACL)) {
        return R::Fail(ERROR_INVALID_ACL);
    }
    BYTE revision = p[0];
    WORD size = ReadWord(p + 2);
    WORD count = ReadWord(p + 4);
    // The ACL's own size must lie within `max`, and from here on `size` bounds every entry.
    // Example: with max 0xFFFF and AclSize 28, entries may occupy only bytes 8 to 27.
    if (revision < MIN_ACL_REVISION || revision > MAX_ACL_REVISION || size < sizeof(ACL) ||
        size > max) {
        return R::Fail(ERROR_INVALID_ACL);
    }
    std::vector<Ace> aces;
    size_t at = sizeof(ACL);
    for (WORD i = 0; i < count; ++i) {
        // Each entry's 4-byte header must lie inside the ACL before its type, flags and size are
        // read.
        if (at + sizeof(ACE_HEADER) > size) {
            return R::Fail(ERROR_INVALID_ACL);
        }
        Ace ace;
        ace.type = p[at];
        ace.flags = p[at + 1];
        WORD aceSize = ReadWord(p + at + 2);
        // An entry under 8 bytes cannot hold its header and mask, and the entry must end within
        // AclSize. Because aceSize is at least 8, `at` always advances and the loop ends.
        if (aceSize < 8 || at + aceSize > size) {
            return R::Fail(ERROR_INVALID_ACL);
        }
        ace.mask = ReadDword(p + at + 4);
        if (ace.type == ACCESS_ALLOWED_ACE_TYPE || ace.type == ACCESS_DENIED_ACE_TYPE) {
            // The SID must fit in the bytes after the header and mask. Bytes left over inside the
            // entry are skipped because `at` advances by aceSize. Example: aceSize 28 with a
            // 3-sub-authority SID (20 bytes) fits exactly.
            size_t sidLength = SidLength(p + at + 8, aceSize - 8);
            if (sidLength == 0) {
                return R::Fail(ERROR_INVALID_ACL);
            }
            ace.sid.assign(p + at + 8, p + at + 8 + sidLength);
            aces.push_back(std::move(ace));
        }
        // Other entry types (audit and the like) play no part in access checks here.
        at += aceSize;
    }
    return R::Ok(std::move(aces));
}

// Copies exactly the SID's encoded length, so bytes after it are never included.
Result<SidBytes> ReadSid(const void* p, size_t max) {
    size_t length = SidLength(p, max);
    if (length == 0) {
        return Result<SidBytes>::Fail(ERROR_INVALID_SID);
    }
    const BYTE* b = static_cast<const BYTE*>(p);
    return Result<SidBytes>::Ok(SidBytes(b, b + length));
}

// Self-relative parsing with an optional known size (SIZE_MAX when unknown).
Result<Descriptor> ParseRelative(const BYTE* b, size_t size) {
    using R = Result<Descriptor>;
    // SECURITY_DESCRIPTOR_RELATIVE is 20 bytes: revision, padding, control, then owner, group,
    // SACL and DACL offsets. The SACL offset at 12 is never read.
    if (size < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) {
        return R::Fail(ERROR_INVALID_SECURITY_DESCR);
    }
    Descriptor d;
    // SE_SELF_RELATIVE is dropped so that `control` describes only layout-independent flags;
    // SerializeSelfRelative sets it again.
    d.control = ReadWord(b + 2) & static_cast<WORD>(~SE_SELF_RELATIVE);
    DWORD owner = ReadDword(b + 4);
    DWORD group = ReadDword(b + 8);
    DWORD dacl = ReadDword(b + 16);
    // `remaining` is only called after `inRange` has passed, so `size - offset` cannot underflow.
    // When the size is unknown, the SID and ACL readers are bounded only by their own length
    // fields.
    auto remaining = [&](DWORD offset) { return size == SIZE_MAX ? SIZE_MAX : size - offset; };
    auto inRange = [&](DWORD offset) {
        return offset >= sizeof(SECURITY_DESCRIPTOR_RELATIVE) &&
               (size == SIZE_MAX || offset < size);
    };
    // Owner and group: an offset of 0 means the part is absent.
    for (auto [offset, target] : {std::pair{owner, &d.owner}, std::pair{group, &d.group}}) {
        if (offset == 0) {
            continue;
        }
        if (!inRange(offset)) {
            return R::Fail(ERROR_INVALID_SECURITY_DESCR);
        }
        auto sid = ReadSid(b + offset, remaining(offset));
        if (!sid.ok()) {
            return R::Fail(sid.error);
        }
        *target = std::move(sid.value);
    }
    // A present flag with a non-zero offset yields a parsed DACL. A present flag with offset 0,
    // like an absent flag, leaves daclPresent false, and AccessCheck grants everything in that
    // case. The SE_DACL_PRESENT bit stays in `control` either way.
    if ((d.control & SE_DACL_PRESENT) != 0 && dacl != 0) {
        if (!inRange(dacl)) {
            return R::Fail(ERROR_INVALID_SECURITY_DESCR);
        }
        // AclSize is a WORD, so the bound is capped at 0xFFFF. With an unknown total size, this
        // leaves the ACL's own AclSize as the real limit.
        auto aces = ParseAclBytes(b + dacl, remaining(dacl) > 0xFFFF ? 0xFFFF : remaining(dacl));
        if (!aces.ok()) {
            return R::Fail(aces.error);
        }
        d.daclPresent = true;
        d.dacl = std::move(aces.value);
    } else if ((d.control & SE_DACL_PRESENT) != 0) {
        d.daclPresent = false;  // a present but null DACL grants everything
    }
    return R::Ok(std::move(d));
}

}  // namespace

// The ACL is bounded only by its own AclSize field.
Result<std::vector<Ace>> ParseAcl(const ACL* acl) {
    if (acl == nullptr) {
        return Result<std::vector<Ace>>::Fail(ERROR_INVALID_ACL);
    }
    return ParseAclBytes(reinterpret_cast<const BYTE*>(acl), acl->AclSize);
}

// Reserves the 8-byte header, appends each entry as type, flags, size, mask and SID, then writes
// the header with ACL_REVISION, the total size and the count. Example: two entries with 12-byte
// SIDs give 8 + 2 × 20 = 48 bytes.
std::vector<BYTE> SerializeAcl(const std::vector<Ace>& aces) {
    std::vector<BYTE> out(sizeof(ACL));
    for (const Ace& ace : aces) {
        WORD aceSize = static_cast<WORD>(8 + ace.sid.size());
        out.push_back(ace.type);
        out.push_back(ace.flags);
        AppendBytes(out, &aceSize, 2);
        AppendBytes(out, &ace.mask, 4);
        AppendBytes(out, ace.sid.data(), ace.sid.size());
    }
    ACL header{ACL_REVISION, 0, static_cast<WORD>(out.size()), static_cast<WORD>(aces.size()), 0};
    std::memcpy(out.data(), &header, sizeof header);
    return out;
}

// Checks the revision and the self-relative flag first; the given size then bounds every offset
// ParseRelative follows.
Result<Descriptor> ParseSelfRelative(const BYTE* data, size_t size) {
    if (data == nullptr || size < sizeof(SECURITY_DESCRIPTOR_RELATIVE) ||
        data[0] != SECURITY_DESCRIPTOR_REVISION || (ReadWord(data + 2) & SE_SELF_RELATIVE) == 0) {
        return Result<Descriptor>::Fail(ERROR_INVALID_SECURITY_DESCR);
    }
    return ParseRelative(data, size);
}

Result<Descriptor> ParseDescriptor(const void* sd) {
    using R = Result<Descriptor>;
    const BYTE* b = static_cast<const BYTE*>(sd);
    // No buffer size is known here, so only the revision byte is checked before the layout is
    // chosen.
    if (b == nullptr || b[0] != SECURITY_DESCRIPTOR_REVISION) {
        return R::Fail(ERROR_INVALID_SECURITY_DESCR);
    }
    WORD control = ReadWord(b + 2);
    if ((control & SE_SELF_RELATIVE) != 0) {
        return ParseRelative(b, SIZE_MAX);
    }
    // For the absolute form the whole structure is copied so its pointer fields can be read.
    SECURITY_DESCRIPTOR absolute;
    std::memcpy(&absolute, sd, sizeof absolute);
    Descriptor d;
    d.control = control;
    for (auto [sidPointer, target] :
         {std::pair{absolute.Owner, &d.owner}, std::pair{absolute.Group, &d.group}}) {
        if (sidPointer == nullptr) {
            continue;
        }
        // With no known size, each SID is bounded by the largest valid SID: 8 + 4 × 15 = 68 bytes.
        auto sid = ReadSid(sidPointer, 8 + 4 * SID_MAX_SUB_AUTHORITIES);
        if (!sid.ok()) {
            return R::Fail(sid.error);
        }
        *target = std::move(sid.value);
    }
    // A present flag with a null DACL pointer leaves daclPresent false, which is a null DACL.
    if ((control & SE_DACL_PRESENT) != 0 && absolute.Dacl != nullptr) {
        auto aces = ParseAcl(absolute.Dacl);
        if (!aces.ok()) {
            return R::Fail(aces.error);
        }
        d.daclPresent = true;
        d.dacl = std::move(aces.value);
    }
    return R::Ok(std::move(d));
}

// Each part is placed at the current end of `out`, and its offset is recorded in the header.
// Example: a 16-byte Administrators owner lands at 20, a 12-byte LocalSystem group at 36, and the
// DACL at 48. Both present flags are cleared, and only the DACL's is set again, so a SACL is never
// written. Asking for the DACL when daclPresent is false gives the present flag with offset 0,
// which is a null DACL.
std::vector<BYTE> SerializeSelfRelative(const Descriptor& d, SECURITY_INFORMATION info) {
    std::vector<BYTE> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE));
    SECURITY_DESCRIPTOR_RELATIVE header{};
    header.Revision = SECURITY_DESCRIPTOR_REVISION;
    header.Control =
        static_cast<WORD>((d.control & ~(SE_DACL_PRESENT | SE_SACL_PRESENT)) | SE_SELF_RELATIVE);
    if ((info & OWNER_SECURITY_INFORMATION) != 0 && d.owner) {
        header.Owner = static_cast<DWORD>(out.size());
        AppendBytes(out, d.owner->data(), d.owner->size());
    }
    if ((info & GROUP_SECURITY_INFORMATION) != 0 && d.group) {
        header.Group = static_cast<DWORD>(out.size());
        AppendBytes(out, d.group->data(), d.group->size());
    }
    if ((info & DACL_SECURITY_INFORMATION) != 0) {
        header.Control |= SE_DACL_PRESENT;
        if (d.daclPresent) {
            header.Dacl = static_cast<DWORD>(out.size());
            auto acl = SerializeAcl(d.dacl);
            AppendBytes(out, acl.data(), acl.size());
        }
    }
    std::memcpy(out.data(), &header, sizeof header);
    return out;
}

// Generic bits never survive: each one set is removed and the mapping's specific rights are added.
// Example: GENERIC_READ | DELETE becomes mapping.GenericRead | DELETE.
ACCESS_MASK MapGeneric(ACCESS_MASK mask, const GENERIC_MAPPING& mapping) {
    ACCESS_MASK out = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if ((mask & GENERIC_READ) != 0)
        out |= mapping.GenericRead;
    if ((mask & GENERIC_WRITE) != 0)
        out |= mapping.GenericWrite;
    if ((mask & GENERIC_EXECUTE) != 0)
        out |= mapping.GenericExecute;
    if ((mask & GENERIC_ALL) != 0)
        out |= mapping.GenericAll;
    return out;
}

Result<ACCESS_MASK> AccessCheck(const Descriptor& d, ACCESS_MASK desired,
                                const GENERIC_MAPPING& mapping, const Identity& who) {
    // The rights MAXIMUM_ALLOWED yields when nothing restricts access.
    const ACCESS_MASK all = mapping.GenericAll | STANDARD_RIGHTS_ALL;
    const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    ACCESS_MASK wanted = MapGeneric(desired & ~MAXIMUM_ALLOWED, mapping);
    // Root, or a descriptor without a DACL, gets the request without any entry being consulted.
    if (who.isRoot || !d.daclPresent) {
        return Result<ACCESS_MASK>::Ok(maximum ? (all | wanted) : wanted);
    }
    ACCESS_MASK granted = 0;
    ACCESS_MASK denied = 0;
    // Owner rights are granted before any entry is read, so a later deny entry cannot remove them.
    if (d.owner && who.Has(*d.owner)) {
        granted |= READ_CONTROL | WRITE_DAC;
    }
    // Entries apply in order, and the first matching entry decides each right: a deny records only
    // rights not yet granted, and an allow grants only rights not yet denied. Example: allow R
    // followed by deny R grants R. Deny R followed by allow R leaves R denied.
    for (const Ace& ace : d.dacl) {
        // Inherit-only entries apply to children only, and entries for SIDs the identity lacks do
        // not apply.
        if ((ace.flags & INHERIT_ONLY_ACE) != 0 || !who.Has(ace.sid)) {
            continue;
        }
        ACCESS_MASK mask = MapGeneric(ace.mask, mapping);
        if (ace.type == ACCESS_DENIED_ACE_TYPE) {
            denied |= mask & ~granted;
        } else if (ace.type == ACCESS_ALLOWED_ACE_TYPE) {
            granted |= mask & ~denied;
        }
    }
    // Every requested bit must be granted. With only MAXIMUM_ALLOWED, `wanted` is 0, so the call
    // succeeds and returns whatever was granted, possibly 0.
    if ((wanted & ~granted) != 0) {
        return Result<ACCESS_MASK>::Fail(ERROR_ACCESS_DENIED);
    }
    return Result<ACCESS_MASK>::Ok(maximum ? (granted | wanted) : wanted);
}

// Root creates children owned by Administrators with group LocalSystem. Other creators give their
// user SID and their last group; for an IdentityForUid identity that last group is the primary
// Linux group.
Descriptor InheritForChild(const Descriptor& parent, const Identity& creator) {
    Descriptor child;
    child.owner = creator.isRoot ? AdministratorsSid() : creator.user;
    child.group = creator.isRoot ? LocalSystemSid() : creator.groups.back();
    // A parent with no DACL gives a child with no DACL, which grants everything. A parent with a
    // DACL but no container-inheritable entries gives an empty DACL, which leaves a non-root
    // caller only the owner's rights.
    child.daclPresent = parent.daclPresent;
    for (const Ace& ace : parent.dacl) {
        if ((ace.flags & CONTAINER_INHERIT_ACE) == 0) {
            continue;
        }
        Ace inherited = ace;
        // Clearing INHERIT_ONLY makes the copy apply to the child itself, and INHERITED_ACE marks
        // where it came from.
        inherited.flags = static_cast<BYTE>((ace.flags & ~INHERIT_ONLY_ACE) | INHERITED_ACE);
        // The entry applies to this child, but its inheritance flags are removed so grandchildren
        // do not receive it.
        if ((ace.flags & NO_PROPAGATE_INHERIT_ACE) != 0) {
            inherited.flags &= static_cast<BYTE>(
                ~(CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE));
        }
        child.dacl.push_back(std::move(inherited));
    }
    return child;
}

// Every entry is container-inheritable without INHERIT_ONLY, so it governs both this object and
// each child created under it.
Descriptor MachineDefaultDescriptor(ACCESS_MASK all, ACCESS_MASK others) {
    Descriptor d;
    d.owner = AdministratorsSid();
    d.group = LocalSystemSid();
    d.daclPresent = true;
    d.dacl.push_back({ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, all, LocalSystemSid()});
    d.dacl.push_back({ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, all, AdministratorsSid()});
    if (others != 0) {
        d.dacl.push_back({ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, others, EveryoneSid()});
    }
    return d;
}

}  // namespace win32::security
