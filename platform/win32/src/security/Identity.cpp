/*
 * Builds SIDs as byte vectors and maps Linux uids and gids onto them. MakeSid writes the binary
 * layout: revision, sub-authority count, 6-byte big-endian authority, then sub-authorities.
 * SidLength validates that layout, and SidToString prints it. Each named SID and each uid or gid
 * SID is a MakeSid call. IdentityForUid assembles a user SID and a group list, which Identity::Has
 * compares byte for byte.
 */
#include "security/Identity.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace win32::security {

namespace {
constexpr uint64_t kWorldAuthority = 1;
constexpr uint64_t kNtAuthority = 5;
constexpr uint64_t kUnixAuthority = 22;  // Unix users (22-1-uid) and groups (22-2-gid)
}  // namespace

SidBytes MakeSid(uint64_t authority, std::initializer_list<DWORD> subAuthorities) {
    SidBytes sid(8 + 4 * subAuthorities.size());
    sid[0] = SID_REVISION;
    sid[1] = static_cast<BYTE>(subAuthorities.size());
    // Example: authority 5 gives bytes 00 00 00 00 00 05.
    for (int i = 0; i < 6; ++i) {
        sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));  // big-endian
    }
    size_t at = 8;
    for (DWORD sub : subAuthorities) {
        // Sub-authorities are copied in host byte order.
        std::memcpy(&sid[at], &sub, 4);
        at += 4;
    }
    return sid;
}

size_t SidLength(const void* p, size_t max) {
    if (p == nullptr || max < 8) {
        return 0;
    }
    const BYTE* b = static_cast<const BYTE*>(p);
    // At most SID_MAX_SUB_AUTHORITIES (15) sub-authorities are allowed, so a valid SID is never
    // longer than 68 bytes.
    if (b[0] != SID_REVISION || b[1] > SID_MAX_SUB_AUTHORITIES) {
        return 0;
    }
    size_t length = 8 + 4 * static_cast<size_t>(b[1]);
    // The encoded length must fit within `max`. Example: count 2 needs 16 bytes, so `max` 12
    // returns 0.
    return length <= max ? length : 0;
}

std::string SidToString(const SidBytes& sid) {
    // Only a vector exactly as long as its encoded SID is printed; trailing bytes give an empty
    // string.
    if (SidLength(sid.data(), sid.size()) != sid.size()) {
        return {};
    }
    uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) {
        authority = (authority << 8) | sid[2 + i];
    }
    std::string text = "S-1-" + std::to_string(authority);
    for (size_t i = 0; i < sid[1]; ++i) {
        DWORD sub = 0;
        std::memcpy(&sub, &sid[8 + 4 * i], 4);
        text += "-" + std::to_string(sub);
    }
    return text;
}

SidBytes EveryoneSid() {
    return MakeSid(kWorldAuthority, {SECURITY_WORLD_RID});
}
SidBytes LocalSystemSid() {
    return MakeSid(kNtAuthority, {SECURITY_LOCAL_SYSTEM_RID});
}
SidBytes AdministratorsSid() {
    return MakeSid(kNtAuthority, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
}
SidBytes UsersSid() {
    return MakeSid(kNtAuthority, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS});
}
SidBytes SidForUid(uid_t uid) {
    // uid 0 maps to LocalSystem, not to the Unix-user authority.
    return uid == 0 ? LocalSystemSid() : MakeSid(kUnixAuthority, {1, static_cast<DWORD>(uid)});
}
SidBytes SidForGid(gid_t gid) {
    return MakeSid(kUnixAuthority, {2, static_cast<DWORD>(gid)});
}

bool Identity::Has(const SidBytes& sid) const {
    return sid == user || std::find(groups.begin(), groups.end(), sid) != groups.end();
}

Identity IdentityForUid(uid_t uid, gid_t gid) {
    Identity id;
    id.uid = uid;
    id.isRoot = uid == 0;
    id.user = SidForUid(uid);
    // Group order: Everyone, then Administrators for root or Users and Authenticated Users
    // otherwise, then the primary gid's SID last. InheritForChild reads that last entry.
    id.groups.push_back(EveryoneSid());
    if (id.isRoot) {
        id.groups.push_back(AdministratorsSid());
    } else {
        id.groups.push_back(UsersSid());
        id.groups.push_back(MakeSid(kNtAuthority, {SECURITY_AUTHENTICATED_USER_RID}));
    }
    id.groups.push_back(SidForGid(gid));
    return id;
}

Identity CurrentIdentity() {
    return IdentityForUid(::geteuid(), ::getegid());
}

}  // namespace win32::security
