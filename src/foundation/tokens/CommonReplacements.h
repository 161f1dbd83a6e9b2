// Replaces $(Name) tokens in a text with machine values: the process image's location, the
// platform name and thirteen known folders. A caller's own tokens take precedence over the
// built-in ones; the counts of tokens found and replaced by the last Replace can be read back.
// Unknown tokens and tokens without a value stay in the text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <windows.h>

#include "foundation/OSInfo.h"
#include "foundation/ShlObjAPI.h"

namespace Ambertide {

// A caller's tokens: the exact token text ("$(Name)") and the function giving its value.
using CallerTokenTable = std::unordered_map<std::u16string, std::function<std::u16string()>>;

class CommonReplacements {
public:
    using OSInfo = internal::OSInfoProxy<WinOSVersionAPI>;

    // The built-in tokens' values, bound into the process-wide token table.
    class _Impl {
    public:
        _Impl(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<OSInfo> os);
        virtual ~_Impl();

        // "win32", "x64" or "PlatformUnknown" by the OS probe's platform; empty otherwise.
        std::u16string GetPlatformName();
        // The process image path parts whose flags are set (internal::ModulePathPart).
        std::u16string GetModulePathPart(uint8_t flags);
        // The known folder's path; empty when it cannot be found.
        std::u16string GetKnownFolderPath(REFKNOWNFOLDERID folderId);

        uint64_t found = 0;
        uint64_t replaced = 0;

    private:
        std::shared_ptr<ShlObjAPI> shell_;
        std::shared_ptr<OSInfo> os_;
    };

    // Empty collaborators are replaced by default ones.
    explicit CommonReplacements(std::shared_ptr<ShlObjAPI> shell = nullptr,
                                std::shared_ptr<OSInfo> os = nullptr);
    virtual ~CommonReplacements();

    // Replaces the text's tokens in one left-to-right pass (a value is never scanned again),
    // looking each up in the caller's table first, then in the built-in one. Always true.
    // An entry of the caller's table without a function throws std::bad_function_call; the
    // text and the counts are then left as they were.
    virtual bool Replace(std::u16string& text, const CallerTokenTable& tokens);
    // Replace with no caller tokens (through the virtual overload above).
    virtual bool Replace(std::u16string& text);
    // (tokens found, tokens replaced) of the last Replace.
    virtual std::pair<uint64_t, uint64_t> GetCounts();

private:
    std::shared_ptr<_Impl> impl_;
};

}  // namespace Ambertide
