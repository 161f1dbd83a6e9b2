// The product's registry values: install folder, product version and the installed vault
// version ("lastsync") of each application, all plain values under HKLM Software\Quillon\ZEL.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "foundation/registry/QnRegAPI.h"

namespace Messaging::Utilities {

inline constexpr char16_t kZelKey[] = u"Software\\Quillon\\ZEL\\";
inline constexpr char16_t kZelCacheKey[] = u"Software\\Quillon\\ZEL\\Cache\\";
inline constexpr char16_t kInstallDirValue[] = u"Install Dir";
inline constexpr char16_t kLastSyncValue[] = u"lastsync";

// True when an application id may name a file or a registry key: 1 to 64 characters, each a
// letter, a digit, '-', '_', '{' or '}'. Ids come from the command line and from downloaded
// digests, so nothing else (separators, dots, blanks) is let into a path or a key name.
bool IsValidApplicationId(const std::u16string& applicationId);

// "Install Dir" under HKLM Software\Quillon\ZEL\, up to its first NUL; true when not empty.
// The first form reads through a registry object of its own.
bool GetZelInstallDir(std::u16string& installDir);
bool GetZelInstallDir(Ostrand::QnRegAPI& registry, std::u16string& installDir);

class ZelRegistry {
public:
    // An empty registry is replaced by a new default one.
    explicit ZelRegistry(std::shared_ptr<Ostrand::QnRegAPI> registry = nullptr);
    virtual ~ZelRegistry() = default;

    // The install folder, empty when it cannot be read.
    virtual std::u16string GetInstallDir();
    // Writes the application's "lastsync" (REG_SZ), creating its key: 0, 87 for an empty or
    // unusable application id or an empty value, or the registry error.
    virtual DWORD UpdateLastSync(const std::u16string& applicationId, const std::u16string& value);
    // 87 for an empty or unusable application id; otherwise 0, with value set when "lastsync"
    // could be read (at most 260 bytes) and left as it was, after a level-4 line, when not.
    virtual DWORD GetLastSync(const std::u16string& applicationId, std::u16string& value);
    // "Version", "0.0" when it cannot be read or does not fit 260 bytes.
    virtual std::u16string GetZELVersion();

private:
    std::shared_ptr<Ostrand::QnRegAPI> registry_;
};

}  // namespace Messaging::Utilities
