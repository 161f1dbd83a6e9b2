// CheckTokenMembership over the layer's identities.
#include "base/ExportGuard.h"
#include "base/ExportGuard.h"
#include "handles/HandleTable.h"
#include "security/Identity.h"
#include "securitybaseapi.h"
#include "session/Token.h"

// Copies the SID by its encoded length, builds an identity from the calling process or from an
// impersonation token, and reports whether the SID is that identity's user or any of its groups.
// Matching is byte-exact.
WINBASEAPI BOOL WINAPI CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
    return win32::GuardExport<BOOL>(FALSE, [&] {
        if (SidToCheck == nullptr || IsMember == nullptr) {
            return win32::Finish(ERROR_INVALID_PARAMETER);
        }
        // The default bound lets the SID be at most 68 bytes.
        const size_t length = win32::security::SidLength(SidToCheck);
        if (length == 0) {
            return win32::Finish(ERROR_INVALID_SID);
        }
        const auto* bytes = static_cast<const BYTE*>(SidToCheck);
        const win32::security::SidBytes sid(bytes, bytes + length);
        win32::security::Identity identity;
        if (TokenHandle == nullptr) {
            identity = win32::security::CurrentIdentity();
        } else {
            auto token = win32::LookupAs<win32::TokenObject>(TokenHandle, win32::ObjectType::Token);
            if (!token.ok()) {
                return win32::Finish(token.error);
            }
            const auto& data = token.value->data();
            // Only impersonation tokens are accepted; a primary token fails.
            if (data.type != TokenImpersonation) {
                return win32::Finish(ERROR_NO_IMPERSONATION_TOKEN);
            }
            // The token's identity is its uid's standard identity plus one SID for each group
            // listed in the token. Duplicates only repeat entries that Has searches.
            identity = win32::security::IdentityForUid(data.uid, data.gid);
            for (gid_t group : data.groups) {
                identity.groups.push_back(win32::security::SidForGid(group));
            }
        }
        *IsMember = identity.Has(sid) ? TRUE : FALSE;
        return win32::Finish(ERROR_SUCCESS);
    });
}
