// Replaces the $(Name) tokens of folder texts with this machine's values: the program's own
// location, the platform, the module-host platform's install folder (from the registry) and
// thirteen known folders. A token that is unknown, written in another case or without a value
// stays in the text as written, so a caller sees a finished path or the token.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "framework/ShlObjAPI.h"
#include "foundation/OSInfo.h"
#include "framework/RegistryAPI.h"

namespace Ostrand {

using PathHelpersOSInfo = Ambertide::internal::OSInfoProxy<Ambertide::WinOSVersionAPI>;

class PathHelpers {
public:
    // Empty collaborators are replaced by default ones.
    explicit PathHelpers(std::shared_ptr<ShlObjAPI> shell = nullptr,
                         std::shared_ptr<PathHelpersOSInfo> osInfo = nullptr,
                         std::shared_ptr<RegistryAPI> registry = nullptr);
    virtual ~PathHelpers();

    // Replaces the tokens of `text` in one left-to-right pass (a value is never scanned again).
    // Always true: what cannot be replaced stays.
    virtual bool replace(std::u16string& text);

    class _Impl;

private:
    std::shared_ptr<_Impl> impl_;
};
}  // namespace Ostrand
