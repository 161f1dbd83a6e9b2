/*
 * Builds and reads Windows-style environment blocks: "NAME=value" entries, each ended by a null,
 * and the block ended by one more null. UserEnvironment assembles the variables in order: the
 * caller's own environment when asked, a default PATH, the token user's identity, the session's
 * display, and the machine root. CreateEnvironmentBlock turns that map into a UTF-16 block in
 * malloc memory, which DestroyEnvironmentBlock frees. ParseEnvironmentBlock goes the other way,
 * turning a block into a list of UTF-8 entries.
 */
#include "session/EnvironmentBlock.h"

#include <cstdlib>
#include <cstring>

#include "base/ExportGuard.h"
#include "base/text.h"
#include "errhandlingapi.h"
#include "handles/HandleTable.h"
#include "machine/MachineRoot.h"
#include "session/Sessions.h"
#include "userenv.h"

// The process's environment array, read directly by CurrentEnvironment.
extern char** environ;

namespace win32 {

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> entries;
    // Stops at the null entry that ends the array, and also handles a null environ, which gives an
    // empty list.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

namespace {

// The X display of a user's session and its authority file, so a program started in that
// session reaches the user's desktop (the session table's, or logind's display and its leader's
// XAUTHORITY). A session without them adds nothing.
void AddSessionDisplay(DWORD sessionId, std::map<std::string, std::string>* variables) {
    // Session 0 is the services' session and has no desktop, so the source is not queried for it.
    if (sessionId == 0) {
        return;
    }
    auto sessions = CurrentSessionSource()->Sessions();
    if (!sessions.ok()) {
        return;
    }
    // The loop does not stop at the first match, so if two records shared the id, the later one's
    // non-empty values would win.
    for (const auto& session : sessions.value) {
        if (session.id != sessionId) {
            continue;
        }
        if (!session.display.empty()) {
            (*variables)["DISPLAY"] = session.display;
        }
        if (!session.xauthority.empty()) {
            (*variables)["XAUTHORITY"] = session.xauthority;
        }
    }
}

}  // namespace

std::map<std::string, std::string> UserEnvironment(const TokenData* token, bool inherit) {
    std::map<std::string, std::string> variables;
    if (inherit) {
        for (const auto& entry : CurrentEnvironment()) {
            // Splits at the first '=', so "A=b=c" gives name "A" and value "b=c". Entries with no
            // '=' or an empty name ("=x") are dropped. A repeated name keeps its last value.
            const auto equals = entry.find('=');
            if (equals != std::string::npos && equals > 0) {
                variables[entry.substr(0, equals)] = entry.substr(equals + 1);
            }
        }
    }
    // try_emplace keeps an inherited PATH, so this default is used only when the caller's
    // environment has none or inherit is off.
    variables.try_emplace("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    if (token != nullptr) {
        // Token values replace any inherited ones. For example, uid 1000 gives XDG_RUNTIME_DIR
        // "/run/user/1000".
        variables["HOME"] = token->home;
        variables["USER"] = token->userName;
        variables["LOGNAME"] = token->userName;
        variables["SHELL"] = token->shell;
        variables["XDG_RUNTIME_DIR"] = "/run/user/" + std::to_string(token->uid);
        AddSessionDisplay(token->sessionId, &variables);
    }
    // The child works on the caller's emulated machine, whatever else it inherits.
    auto root = MachineRoot();
    // If the root cannot be found, any inherited ZEL_MACHINE_ROOT stays as it was.
    if (root.ok()) {
        variables["ZEL_MACHINE_ROOT"] = root.value;
    }
    return variables;
}

// A block whose first unit is a null gives an empty list. Only the UTF-16 branch checks size or
// encoding; the 8-bit branch copies bytes as they are.
Result<std::vector<std::string>> ParseEnvironmentBlock(const void* block, bool unicode) {
    using R = Result<std::vector<std::string>>;
    std::vector<std::string> entries;
    constexpr size_t kMaxBlock = 32 * 1024 * 1024;
    if (unicode) {
        const auto* p = static_cast<const char16_t*>(block);
        size_t total = 0;
        while (*p != 0) {
            const size_t length = WideLength(p);
            // Counts UTF-16 units, including each entry's terminator, against a cap of 32 Mi
            // units; "A=1" adds 4. One entry that is not valid UTF-16 fails the whole parse.
            total += length + 1;
            if (total > kMaxBlock) {
                return R::Fail(ERROR_INVALID_PARAMETER);
            }
            auto utf8 = Utf16ToUtf8(std::u16string_view(p, length));
            if (!utf8) {
                return R::Fail(ERROR_INVALID_PARAMETER);
            }
            entries.push_back(std::move(*utf8));
            p += length + 1;
        }
    } else {
        const auto* p = static_cast<const char*>(block);
        while (*p != 0) {
            const size_t length = std::strlen(p);
            entries.emplace_back(p, length);
            p += length + 1;
        }
    }
    return R::Ok(std::move(entries));
}

}  // namespace win32

WINBASEAPI BOOL WINAPI CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (lpEnvironment == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // With a null hToken no token is looked up, so no per-user variables are added. A handle
        // that is not a token fails with the lookup's error.
        std::shared_ptr<win32::TokenObject> token;
        if (hToken != nullptr) {
            auto found = win32::LookupAs<win32::TokenObject>(hToken, win32::ObjectType::Token);
            if (!found.ok()) {
                SetLastError(found.error);
                return FALSE;
            }
            token = std::move(found.value);
        }
        std::u16string block;
        // UserEnvironment returns a std::map, so the block's entries come out sorted by name, byte
        // by byte.
        for (const auto& [name, value] :
             win32::UserEnvironment(token ? &token->data() : nullptr, bInherit != FALSE)) {
            auto wide = win32::Utf8ToUtf16(name + "=" + value);
            if (wide) {  // a variable that is not UTF-8 cannot be carried
                block += *wide;
                block.push_back(u'\0');
            }
        }
        // This is the block's final null. With no variables at all, the block is that single null,
        // which ParseEnvironmentBlock reads as an empty list.
        block.push_back(u'\0');
        // Uses malloc so that the free in DestroyEnvironmentBlock matches it.
        auto* out = static_cast<char16_t*>(std::malloc(block.size() * sizeof(char16_t)));
        if (out == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        std::memcpy(out, block.data(), block.size() * sizeof(char16_t));
        *lpEnvironment = out;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

// free ignores null, so this call answers TRUE for any argument.
WINBASEAPI BOOL WINAPI DestroyEnvironmentBlock(LPVOID lpEnvironment) {
    std::free(lpEnvironment);
    return TRUE;
}
