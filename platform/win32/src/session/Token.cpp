/*
 * Implements access tokens from the user and group databases, plus the exported calls that create
 * and use them. TokenForUser fills a TokenData from the passwd entry and the group list.
 * HandOutToken wraps the data in a TokenObject in the handle table. OpenProcessToken works only on
 * the calling process. DuplicateTokenEx copies a token's data with a new type and level.
 * Impersonation switches this thread's file-system uid and gid, and a thread_local flag tells
 * RevertToSelf whether there is anything to undo.
 */
#include "session/Token.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include "errhandlingapi.h"
#include "base/ExportGuard.h"
#include "handles/HandleTable.h"
#include "process/ProcessInfo.h"
#include "session/Sessions.h"
#include "zelidentity.h"

namespace {

using win32::kCurrentProcess;

// Set by ImpersonateLoggedOnUser and cleared by RevertToSelf, so RevertToSelf changes nothing on a
// thread that never impersonated.
thread_local bool t_impersonating = false;

using win32::Finish;
using win32::GuardExport;

}  // namespace

namespace win32 {

Result<TokenData> TokenForUser(uid_t uid, DWORD sessionId) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A nonzero return and a missing entry both become ERROR_NO_SUCH_USER.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return Result<TokenData>::Fail(ERROR_NO_SUCH_USER);
    }
    TokenData token;
    token.uid = uid;
    token.gid = entry.pw_gid;
    token.userName = entry.pw_name;
    token.home = entry.pw_dir;
    token.shell = entry.pw_shell;
    token.sessionId = sessionId;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // getgrouplist answers -1 and stores the needed count when the buffer is too small, so the
    // loop resizes and retries. For a user in 70 groups, the first call sets count to 70 and the
    // second call fills the list. The resize after the loop cuts the list to the real count.
    while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(static_cast<size_t>(count));
    token.groups = std::move(groups);
    return Result<TokenData>::Ok(std::move(token));
}

// Finish turns the error code into the exported call's BOOL result.
BOOL HandOutToken(Result<TokenData> token, PHANDLE handle) {
    if (!token.ok()) {
        return Finish(token.error);
    }
    *handle = InsertHandle(std::make_shared<TokenObject>(std::move(token.value)));
    return Finish(ERROR_SUCCESS);
}

Result<TokenData> UserTokenOfSession(DWORD sessionId) {
    // Only a privileged caller may take another session's user token.
    if (!CallerIsPrivileged()) {
        return Result<TokenData>::Fail(ERROR_PRIVILEGE_NOT_HELD);
    }
    auto sessions = CurrentSessionSource()->Sessions();
    if (!sessions.ok()) {
        return Result<TokenData>::Fail(sessions.error);
    }
    for (const auto& session : sessions.value) {
        // Session 0 and sessions without a user never give a token; they fall through to
        // ERROR_NO_TOKEN.
        if (session.id == sessionId && sessionId != 0 && session.hasUser) {
            return TokenForUser(session.uid, sessionId);
        }
    }
    return Result<TokenData>::Fail(ERROR_NO_TOKEN);
}

}  // namespace win32

WINBASEAPI BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD /*DesiredAccess*/,
                                        PHANDLE TokenHandle) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (TokenHandle == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        // Accepts the current-process pseudo-handle or a real process handle. GetProcessId
        // answering 0 is treated as a bad handle.
        const DWORD pid =
            ProcessHandle == kCurrentProcess ? ::getpid() : GetProcessId(ProcessHandle);
        if (pid == 0) {
            return Finish(ERROR_INVALID_HANDLE);
        }
        // Only the calling process's own token can be opened; any other process gives
        // ERROR_NOT_SUPPORTED.
        if (pid != static_cast<DWORD>(::getpid())) {
            return Finish(ERROR_NOT_SUPPORTED);
        }
        // Uses the effective uid, so a setuid process gets the token of the user it runs as.
        return win32::HandOutToken(win32::TokenForUser(::geteuid(), win32::CurrentSessionId()),
                                   TokenHandle);
    });
}

WINBASEAPI BOOL WINAPI DuplicateTokenEx(HANDLE hExistingToken, DWORD /*dwDesiredAccess*/,
                                        LPSECURITY_ATTRIBUTES /*lpTokenAttributes*/,
                                        SECURITY_IMPERSONATION_LEVEL ImpersonationLevel,
                                        TOKEN_TYPE TokenType, PHANDLE phNewToken) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (phNewToken == nullptr ||
            (TokenType != TokenPrimary && TokenType != TokenImpersonation) ||
            ImpersonationLevel < SecurityAnonymous || ImpersonationLevel > SecurityDelegation) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        auto token = win32::LookupAs<win32::TokenObject>(hExistingToken, win32::ObjectType::Token);
        if (!token.ok()) {
            return Finish(token.error);
        }
        // The new token gets its own copy of the data, so changing its type and level leaves the
        // source token untouched.
        win32::TokenData copy = token.value->data();
        copy.type = TokenType;
        copy.level = ImpersonationLevel;
        *phNewToken = win32::InsertHandle(std::make_shared<win32::TokenObject>(std::move(copy)));
        return Finish(ERROR_SUCCESS);
    });
}

WINBASEAPI BOOL WINAPI ZelGetTokenUserId(HANDLE token, LPDWORD uid) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (uid == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        auto found = win32::LookupAs<win32::TokenObject>(token, win32::ObjectType::Token);
        if (!found.ok()) {
            return Finish(found.error);
        }
        *uid = static_cast<DWORD>(found.value->data().uid);
        return Finish(ERROR_SUCCESS);
    });
}

WINBASEAPI BOOL WINAPI ImpersonateLoggedOnUser(HANDLE hToken) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto token = win32::LookupAs<win32::TokenObject>(hToken, win32::ObjectType::Token);
        if (!token.ok()) {
            return Finish(token.error);
        }
        const auto& data = token.value->data();
        // Impersonating the caller's own effective user needs no privilege; any other user
        // requires an effective uid of 0.
        if (data.uid != ::geteuid() && !win32::CallerIsPrivileged()) {
            return Finish(ERROR_PRIVILEGE_NOT_HELD);
        }
        // The file-system ids are per thread in Linux, so only this thread acts as the user.
        ::setfsgid(data.gid);
        ::setfsuid(data.uid);
        t_impersonating = true;
        return Finish(ERROR_SUCCESS);
    });
}

WINBASEAPI BOOL WINAPI RevertToSelf(void) {
    // Restores the file-system ids from the effective ids; a thread that is not impersonating is
    // left alone.
    if (t_impersonating) {
        ::setfsuid(::geteuid());
        ::setfsgid(::getegid());
        t_impersonating = false;
    }
    return TRUE;
}
