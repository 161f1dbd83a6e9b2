// Exported security-descriptor, ACL and SID functions. Each checks its arguments, does the
// work on the binary layouts of winnt.h and sets the thread's last error on failure.
#include <cstdlib>
#include <cstring>

#include "base/ExportGuard.h"
#include "errhandlingapi.h"
#include "securitybaseapi.h"
#include "security/Descriptor.h"

using win32::GuardError;
namespace sec = win32::security;

namespace {

// Unlike win32::Finish, the last error is left as it was on success.
BOOL FinishFailure(DWORD error) {
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// Control sits at offset 2 in both layouts, so this works on either form.
bool IsSelfRelative(const void* sd) {
    return (static_cast<const SECURITY_DESCRIPTOR*>(sd)->Control & SE_SELF_RELATIVE) != 0;
}

// Bytes of an ACL in use: header plus every entry.
DWORD AclBytesInUse(const ACL* acl) {
    const BYTE* p = reinterpret_cast<const BYTE*>(acl);
    DWORD at = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        WORD size;
        std::memcpy(&size, p + at + 2, 2);
        at += size;
    }
    return at;
}

// After validating the ACL, flags, revision and SID, appends the entry at the end of the used
// bytes if it fits within AclSize.
DWORD AddAce(PACL acl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID sid) {
    if (acl == nullptr || !IsValidAcl(acl) || (flags & ~VALID_INHERIT_FLAGS) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (revision < MIN_ACL_REVISION || revision > MAX_ACL_REVISION) {
        return ERROR_REVISION_MISMATCH;
    }
    size_t sidLength = sec::SidLength(sid);
    if (sidLength == 0) {
        return ERROR_INVALID_SID;
    }
    DWORD used = AclBytesInUse(acl);
    DWORD aceSize = static_cast<DWORD>(8 + sidLength);
    // Example: AclSize 64, 52 bytes used, and a 12-byte SID make a 20-byte entry. 72 exceeds 64,
    // so ERROR_ALLOTTED_SPACE_EXCEEDED is returned.
    if (used + aceSize > acl->AclSize) {
        return ERROR_ALLOTTED_SPACE_EXCEEDED;
    }
    BYTE* p = reinterpret_cast<BYTE*>(acl) + used;
    // The layout matches ParseAclBytes: 4-byte header, mask at offset 4, SID at offset 8.
    ACE_HEADER header{type, static_cast<BYTE>(flags), static_cast<WORD>(aceSize)};
    std::memcpy(p, &header, sizeof header);
    std::memcpy(p + 4, &mask, 4);
    std::memcpy(p + 8, sid, sidLength);
    acl->AceCount++;
    // The ACL's revision is only ever raised to the highest entry revision, never lowered.
    if (revision > acl->AclRevision) {
        acl->AclRevision = static_cast<BYTE>(revision);
    }
    return ERROR_SUCCESS;
}

}  // namespace

// Leaves an absolute descriptor with no owner, no group, no DACL and no flags besides the
// revision. With no DACL, AccessCheck grants everything.
WINBASEAPI BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                    DWORD dwRevision) {
    if (pSecurityDescriptor == nullptr) {
        return FinishFailure(ERROR_INVALID_PARAMETER);
    }
    if (dwRevision != SECURITY_DESCRIPTOR_REVISION) {
        return FinishFailure(ERROR_UNKNOWN_REVISION);
    }
    SECURITY_DESCRIPTOR empty{};
    empty.Revision = SECURITY_DESCRIPTOR_REVISION;
    std::memcpy(pSecurityDescriptor, &empty, sizeof empty);
    return TRUE;
}

WINBASEAPI BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    // Every parse failure is reported as ERROR_INVALID_SECURITY_DESCR, whatever the underlying
    // reason.
    DWORD error = GuardError([&] { return sec::ParseDescriptor(pSecurityDescriptor).error; });
    return FinishFailure(error == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_INVALID_SECURITY_DESCR);
}

// The length comes from re-serialising the parsed descriptor, so it counts only the parts
// Descriptor keeps. An absolute input adds the gap between the absolute and relative header sizes.
// A failed parse returns 0.
WINBASEAPI DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    DWORD length = 0;
    GuardError([&] {
        auto d = sec::ParseDescriptor(pSecurityDescriptor);
        if (d.ok()) {
            length = static_cast<DWORD>(sec::SerializeSelfRelative(d.value).size());
            if (!IsSelfRelative(pSecurityDescriptor)) {
                length += sizeof(SECURITY_DESCRIPTOR) - sizeof(SECURITY_DESCRIPTOR_RELATIVE);
            }
        }
        return d.error;
    });
    return length;
}

WINBASEAPI BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                    PSECURITY_DESCRIPTOR_CONTROL pControl,
                                                    LPDWORD lpdwRevision) {
    if (pSecurityDescriptor == nullptr || pControl == nullptr || lpdwRevision == nullptr) {
        return FinishFailure(ERROR_INVALID_PARAMETER);
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    *pControl = sd->Control;
    *lpdwRevision = sd->Revision;
    // The outputs are written even when the revision is wrong, and the call then fails with
    // ERROR_UNKNOWN_REVISION.
    return FinishFailure(sd->Revision == SECURITY_DESCRIPTOR_REVISION ? ERROR_SUCCESS
                                                                      : ERROR_UNKNOWN_REVISION);
}

WINBASEAPI BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                 BOOL bDaclPresent, PACL pDacl,
                                                 BOOL bDaclDefaulted) {
    if (pSecurityDescriptor == nullptr) {
        return FinishFailure(ERROR_INVALID_PARAMETER);
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return FinishFailure(ERROR_UNKNOWN_REVISION);
    }
    // Only the absolute form holds a DACL pointer, so a self-relative descriptor is refused.
    if (IsSelfRelative(sd)) {
        return FinishFailure(ERROR_INVALID_SECURITY_DESCR);
    }
    // Both flags and the pointer are cleared first, so FALSE leaves no DACL. The ACL is
    // referenced, not copied, so it must outlive the descriptor. TRUE with a null pDacl gives a
    // null DACL.
    sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    sd->Dacl = nullptr;
    if (bDaclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        sd->Dacl = pDacl;
        if (bDaclDefaulted) {
            sd->Control |= SE_DACL_DEFAULTED;
        }
    }
    return TRUE;
}

WINBASEAPI BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                 LPBOOL lpbDaclPresent, PACL* pDacl,
                                                 LPBOOL lpbDaclDefaulted) {
    if (pSecurityDescriptor == nullptr || lpbDaclPresent == nullptr || pDacl == nullptr ||
        lpbDaclDefaulted == nullptr) {
        return FinishFailure(ERROR_INVALID_PARAMETER);
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return FinishFailure(ERROR_UNKNOWN_REVISION);
    }
    *lpbDaclPresent = (sd->Control & SE_DACL_PRESENT) != 0;
    if (!*lpbDaclPresent) {
        return TRUE;  // the other outputs are left alone, as on Windows
    }
    *lpbDaclDefaulted = (sd->Control & SE_DACL_DEFAULTED) != 0;
    // In the self-relative form the DACL offset becomes a pointer into the same buffer; offset 0
    // gives null.
    if (IsSelfRelative(sd)) {
        auto* rel = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(pSecurityDescriptor);
        *pDacl = rel->Dacl == 0
                     ? nullptr
                     : reinterpret_cast<PACL>(static_cast<BYTE*>(pSecurityDescriptor) + rel->Dacl);
    } else {
        *pDacl = sd->Dacl;
    }
    return TRUE;
}

WINBASEAPI BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                  PSID pOwner, BOOL bOwnerDefaulted) {
    if (pSecurityDescriptor == nullptr) {
        return FinishFailure(ERROR_INVALID_PARAMETER);
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (IsSelfRelative(sd)) {
        return FinishFailure(ERROR_INVALID_SECURITY_DESCR);
    }
    // The SID pointer is stored as given; null removes the owner.
    sd->Owner = pOwner;
    sd->Control &= static_cast<WORD>(~SE_OWNER_DEFAULTED);
    if (bOwnerDefaulted) {
        sd->Control |= SE_OWNER_DEFAULTED;
    }
    return TRUE;
}

WINBASEAPI BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                  PSID* pOwner, LPBOOL lpbOwnerDefaulted) {
    if (pSecurityDescriptor == nullptr || pOwner == nullptr || lpbOwnerDefaulted == nullptr) {
        return FinishFailure(ERROR_INVALID_PARAMETER);
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    *lpbOwnerDefaulted = (sd->Control & SE_OWNER_DEFAULTED) != 0;
    // As with the DACL, a non-zero offset is resolved inside the caller's buffer.
    if (IsSelfRelative(sd)) {
        auto* rel = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(pSecurityDescriptor);
        *pOwner = rel->Owner == 0 ? nullptr : static_cast<BYTE*>(pSecurityDescriptor) + rel->Owner;
    } else {
        *pOwner = sd->Owner;
    }
    return TRUE;
}

// Null buffer or too small a length: the required size goes to *lpdwBufferLength, and the call
// fails with ERROR_INSUFFICIENT_BUFFER so the caller can allocate and call again.
WINBASEAPI BOOL WINAPI MakeSelfRelativeSD(PSECURITY_DESCRIPTOR pAbsoluteSecurityDescriptor,
                                          PSECURITY_DESCRIPTOR pSelfRelativeSecurityDescriptor,
                                          LPDWORD lpdwBufferLength) {
    if (pAbsoluteSecurityDescriptor == nullptr || lpdwBufferLength == nullptr) {
        return FinishFailure(ERROR_INVALID_PARAMETER);
    }
    if (IsSelfRelative(pAbsoluteSecurityDescriptor)) {
        return FinishFailure(ERROR_BAD_DESCRIPTOR_FORMAT);
    }
    return FinishFailure(GuardError([&]() -> DWORD {
        auto d = sec::ParseDescriptor(pAbsoluteSecurityDescriptor);
        if (!d.ok()) {
            return d.error;
        }
        // Keep "DACL present" as the absolute form says, even without an ACL (a null DACL).
        auto bytes = sec::SerializeSelfRelative(d.value);
        // SerializeSelfRelative always sets SE_DACL_PRESENT when the DACL is requested, so the bit
        // is cleared again in byte 2, the low byte of Control, when the absolute form had it off.
        if ((d.value.control & SE_DACL_PRESENT) == 0) {
            bytes[2] &= static_cast<BYTE>(~SE_DACL_PRESENT);
        }
        DWORD size = static_cast<DWORD>(bytes.size());
        if (pSelfRelativeSecurityDescriptor == nullptr || *lpdwBufferLength < size) {
            *lpdwBufferLength = size;
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::memcpy(pSelfRelativeSecurityDescriptor, bytes.data(), size);
        *lpdwBufferLength = size;
        return ERROR_SUCCESS;
    }));
}

WINBASEAPI BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
                                                BYTE nSubAuthorityCount, DWORD nSubAuthority0,
                                                DWORD nSubAuthority1, DWORD nSubAuthority2,
                                                DWORD nSubAuthority3, DWORD nSubAuthority4,
                                                DWORD nSubAuthority5, DWORD nSubAuthority6,
                                                DWORD nSubAuthority7, PSID* pSid) {
    // Only eight sub-authority parameters exist, so a count above 8 is refused.
    if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount > 8) {
        return FinishFailure(ERROR_INVALID_PARAMETER);
    }
    const DWORD subs[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                           nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    size_t length = 8 + 4 * static_cast<size_t>(nSubAuthorityCount);
    // Memory comes from malloc, and FreeSid releases it with free.
    auto* sid = static_cast<BYTE*>(std::malloc(length));
    if (sid == nullptr) {
        return FinishFailure(ERROR_NOT_ENOUGH_MEMORY);
    }
    sid[0] = SID_REVISION;
    sid[1] = nSubAuthorityCount;
    // The 6 authority bytes are copied as they are stored, already in big-endian order.
    std::memcpy(sid + 2, pIdentifierAuthority->Value, 6);
    std::memcpy(sid + 8, subs, 4 * static_cast<size_t>(nSubAuthorityCount));
    *pSid = sid;
    return TRUE;
}

WINBASEAPI PVOID WINAPI FreeSid(PSID pSid) {
    std::free(pSid);
    return nullptr;
}

WINBASEAPI BOOL WINAPI IsValidSid(PSID pSid) {
    // On success the last error is left unchanged.
    return FinishFailure(sec::SidLength(pSid) != 0 ? 0 : ERROR_INVALID_SID);
}

WINBASEAPI DWORD WINAPI GetLengthSid(PSID pSid) {
    if (pSid == nullptr) {
        return 0;
    }
    // The length depends only on the count byte. Example: count 2 gives 8 + 8 = 16.
    return 8 + 4 * static_cast<DWORD>(static_cast<const BYTE*>(pSid)[1]);
}

WINBASEAPI BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
    size_t a = sec::SidLength(pSid1);
    size_t b = sec::SidLength(pSid2);
    if (a == 0 || b == 0) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // Unlike the other functions here, the last error is set to success whenever both SIDs are
    // valid. Equality then requires the same length and the same bytes.
    SetLastError(ERROR_SUCCESS);
    return a == b && std::memcmp(pSid1, pSid2, a) == 0;
}

WINBASEAPI BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
    // Below 8 bytes the header cannot fit. Above 0xFFFF the size cannot be stored in AclSize,
    // which is a WORD.
    if (pAcl == nullptr || nAclLength < sizeof(ACL) || nAclLength > 0xFFFF) {
        return FinishFailure(nAclLength < sizeof(ACL) ? ERROR_INSUFFICIENT_BUFFER
                                                      : ERROR_INVALID_PARAMETER);
    }
    if (dwAclRevision < MIN_ACL_REVISION || dwAclRevision > MAX_ACL_REVISION) {
        return FinishFailure(ERROR_INVALID_PARAMETER);
    }
    // The usable size is rounded down to a multiple of 4. Example: 30 becomes 28.
    ACL header{static_cast<BYTE>(dwAclRevision), 0, static_cast<WORD>(nAclLength & ~3u), 0, 0};
    std::memcpy(pAcl, &header, sizeof header);
    return TRUE;
}

WINBASEAPI BOOL WINAPI IsValidAcl(PACL pAcl) {
    // Every parse failure is reported as ERROR_INVALID_ACL.
    return FinishFailure(
        GuardError([&] { return sec::ParseAcl(pAcl).error; }) == 0 ? 0 : ERROR_INVALID_ACL);
}

WINBASEAPI BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask,
                                           PSID pSid) {
    return FinishFailure(AddAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, 0, AccessMask, pSid));
}

WINBASEAPI BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags,
                                             DWORD AccessMask, PSID pSid) {
    return FinishFailure(
        AddAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, AceFlags, AccessMask, pSid));
}

WINBASEAPI BOOL WINAPI AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask,
                                          PSID pSid) {
    return FinishFailure(AddAce(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, 0, AccessMask, pSid));
}

WINBASEAPI BOOL WINAPI AddAccessDeniedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags,
                                            DWORD AccessMask, PSID pSid) {
    return FinishFailure(
        AddAce(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, AceFlags, AccessMask, pSid));
}

WINBASEAPI BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce) {
    // The index is checked against AceCount, and entries are then skipped by their size fields.
    if (pAcl == nullptr || pAce == nullptr || dwAceIndex >= pAcl->AceCount) {
        return FinishFailure(ERROR_INVALID_PARAMETER);
    }
    BYTE* p = reinterpret_cast<BYTE*>(pAcl) + sizeof(ACL);
    for (DWORD i = 0; i < dwAceIndex; ++i) {
        WORD size;
        std::memcpy(&size, p + 2, 2);
        p += size;
    }
    *pAce = p;
    return TRUE;
}

WINBASEAPI BOOL WINAPI GetAclInformation(PACL pAcl, LPVOID pAclInformation,
                                         DWORD nAclInformationLength,
                                         ACL_INFORMATION_CLASS dwAclInformationClass) {
    if (pAcl == nullptr || pAclInformation == nullptr) {
        return FinishFailure(ERROR_INVALID_PARAMETER);
    }
    // Free bytes are AclSize minus the bytes in use. Example: AclSize 64 with 52 in use leaves 12.
    if (dwAclInformationClass == AclSizeInformation) {
        if (nAclInformationLength < sizeof(ACL_SIZE_INFORMATION)) {
            return FinishFailure(ERROR_INSUFFICIENT_BUFFER);
        }
        ACL_SIZE_INFORMATION info{pAcl->AceCount, AclBytesInUse(pAcl), 0};
        info.AclBytesFree = pAcl->AclSize - info.AclBytesInUse;
        std::memcpy(pAclInformation, &info, sizeof info);
        return TRUE;
    }
    if (dwAclInformationClass == AclRevisionInformation) {
        if (nAclInformationLength < sizeof(DWORD)) {
            return FinishFailure(ERROR_INSUFFICIENT_BUFFER);
        }
        DWORD revision = pAcl->AclRevision;
        std::memcpy(pAclInformation, &revision, sizeof revision);
        return TRUE;
    }
    // Any other information class is refused with ERROR_INVALID_PARAMETER.
    return FinishFailure(ERROR_INVALID_PARAMETER);
}
