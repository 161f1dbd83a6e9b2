// Security descriptors as values: parsed from the absolute or self-relative binary form,
// written back as self-relative bytes, inherited by new child objects and checked against an
// identity. Every area that stores or checks object security (registry keys, named objects)
// goes through here, so there is one access-check algorithm in the layer.
#pragma once

#include <optional>
#include <vector>

#include "base/errors.h"
#include "security/Identity.h"
#include "winnt.h"

namespace win32::security {

struct Ace {
    BYTE type = ACCESS_ALLOWED_ACE_TYPE;
    BYTE flags = 0;
    ACCESS_MASK mask = 0;
    SidBytes sid;
};

struct Descriptor {
    WORD control = 0;  // SE_* flags other than SE_SELF_RELATIVE
    std::optional<SidBytes> owner;
    std::optional<SidBytes> group;
    bool daclPresent = false;  // absent DACL: everyone may do everything
    std::vector<Ace> dacl;
};

// Reads a descriptor in either form. ERROR_INVALID_SECURITY_DESCR for a bad revision or
// layout, ERROR_INVALID_ACL / ERROR_INVALID_SID for a bad part.
WIN32_INTERNAL Result<Descriptor> ParseDescriptor(const void* sd);

// Validates and reads a self-relative descriptor held in exactly `size` bytes.
WIN32_INTERNAL Result<Descriptor> ParseSelfRelative(const BYTE* data, size_t size);

// The self-relative bytes of a descriptor, limited to the parts `info` names
// (OWNER_/GROUP_/DACL_SECURITY_INFORMATION).
WIN32_INTERNAL std::vector<BYTE> SerializeSelfRelative(const Descriptor& d,
                                                       SECURITY_INFORMATION info = 0xFFFFFFFF);

// Parses and re-serialises an ACL; used by the exported functions to read caller ACLs.
WIN32_INTERNAL Result<std::vector<Ace>> ParseAcl(const ACL* acl);
WIN32_INTERNAL std::vector<BYTE> SerializeAcl(const std::vector<Ace>& aces);

// Replaces the generic bits of a mask by the specific rights they stand for.
WIN32_INTERNAL ACCESS_MASK MapGeneric(ACCESS_MASK mask, const GENERIC_MAPPING& mapping);

// The rights `who` gets from `d` for `desired` (generic bits mapped; MAXIMUM_ALLOWED gives
// everything the descriptor allows). ERROR_ACCESS_DENIED when a requested right is missing.
// The owner always has READ_CONTROL and WRITE_DAC, as on Windows. Root gets every right.
WIN32_INTERNAL Result<ACCESS_MASK> AccessCheck(const Descriptor& d, ACCESS_MASK desired,
                                               const GENERIC_MAPPING& mapping, const Identity& who);

// The descriptor of a new child of an object with descriptor `parent`, created by `creator`:
// the parent's container-inheritable entries, marked inherited, and the creator as owner.
WIN32_INTERNAL Descriptor InheritForChild(const Descriptor& parent, const Identity& creator);

// A descriptor granting full access (`all`) to LocalSystem and Administrators and `others` to
// Everyone, inherited by child containers; owner Administrators. `others` may be 0.
WIN32_INTERNAL Descriptor MachineDefaultDescriptor(ACCESS_MASK all, ACCESS_MASK others);

}  // namespace win32::security
