// Access tokens: a Linux user (uid, primary gid, supplementary groups) in a session.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "handles/KernelObject.h"
#include "processthreadsapi.h"

namespace win32 {

struct TokenData {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string userName;
    std::string home;
    std::string shell;
    DWORD sessionId = 0;
    TOKEN_TYPE type = TokenPrimary;
    SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation;
};

class TokenObject final : public KernelObject {
public:
    explicit TokenObject(TokenData data) : data_(std::move(data)) {}
    ObjectType Type() const override { return ObjectType::Token; }
    const TokenData& data() const { return data_; }

private:
    TokenData data_;
};

// The token of a user from the user database; ERROR_NO_SUCH_USER when the uid has no entry.
WIN32_INTERNAL Result<TokenData> TokenForUser(uid_t uid, DWORD sessionId);

// Puts a token in the handle table for the caller; the exported call's BOOL result.
WIN32_INTERNAL BOOL HandOutToken(Result<TokenData> token, PHANDLE handle);

// WTSQueryUserToken's work.
WIN32_INTERNAL Result<TokenData> UserTokenOfSession(DWORD sessionId);

}  // namespace win32
