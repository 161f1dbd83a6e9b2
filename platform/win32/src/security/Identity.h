// Linux identities as Windows SIDs, decided in one place:
//   uid 0                 -> LocalSystem S-1-5-18, member of Administrators S-1-5-32-544
//   any other uid U       -> S-1-22-1-U (the "Unix user" authority 22), member of Users
//                            S-1-5-32-545 and Authenticated Users S-1-5-11
//   Linux group G         -> S-1-22-2-G
//   every process         -> member of Everyone S-1-1-0
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "winnt.h"

namespace win32::security {

using SidBytes = std::vector<BYTE>;

// A SID from its authority (the 48-bit value) and sub-authorities.
WIN32_INTERNAL SidBytes MakeSid(uint64_t authority, std::initializer_list<DWORD> subAuthorities);

// Size of a well-formed SID at `p` given at most `max` readable bytes; 0 when malformed.
WIN32_INTERNAL size_t SidLength(const void* p, size_t max = 8 + 4 * 15);

// "S-1-5-18" form.
WIN32_INTERNAL std::string SidToString(const SidBytes& sid);

WIN32_INTERNAL SidBytes EveryoneSid();
WIN32_INTERNAL SidBytes LocalSystemSid();
WIN32_INTERNAL SidBytes AdministratorsSid();
WIN32_INTERNAL SidBytes UsersSid();
WIN32_INTERNAL SidBytes SidForUid(uid_t uid);
WIN32_INTERNAL SidBytes SidForGid(gid_t gid);

// The identity a process acts as: its user SID and the groups it belongs to.
struct Identity {
    uid_t uid = 0;
    bool isRoot = false;
    SidBytes user;
    std::vector<SidBytes> groups;

    // True when `sid` is the user or one of the groups.
    WIN32_INTERNAL bool Has(const SidBytes& sid) const;
};

// The identity of a Linux user (root: LocalSystem and Administrators).
WIN32_INTERNAL Identity IdentityForUid(uid_t uid, gid_t gid);

// The calling process's identity (effective uid and gid).
WIN32_INTERNAL Identity CurrentIdentity();

}  // namespace win32::security
