// The product's registry values: install folder, product version and, under the Cache key, each
// application's installed vault version ("lastsync") and the version of a vault replacement
// under way ("pendingsync"), all plain values under HKLM Software\Quillon\ZEL.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "foundation/registry/QnRegAPI.h"

namespace Messaging::Utilities {

inline constexpr char16_t kZelKey[] = u"Software\\Quillon\\ZEL\\";
inline constexpr char16_t kZelCacheKey[] = u"Software\\Quillon\\ZEL\\Cache\\";
inline constexpr char16_t kInstallDirValue[] = u"Install Dir";
inline constexpr char16_t kLastSyncValue[] = u"lastsync";
inline constexpr char16_t kPendingSyncValue[] = u"pendingsync";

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

    // The application's "pendingsync": 0 with the value (REG_SZ, at most 260 characters),
    // ERROR_FILE_NOT_FOUND when there is none, 87 for an id that is not an application id, 13
    // for another type, else the registry's error. Nothing is logged.
    virtual DWORD GetPendingSync(const std::u16string& applicationId, std::u16string& value);
    // Writes the application's "pendingsync" (REG_SZ), creating its key, and flushes the key so
    // the value outlives a crash: 0, 87 for an unusable id or an empty value, or the registry's
    // error.
    virtual DWORD SetPendingSync(const std::u16string& applicationId, const std::u16string& value);
    // Removes one value of the application's key: 0 also when the key or the value is not there,
    // 87 for an unusable id, else the registry's error.
    virtual DWORD DeleteCacheValue(const std::u16string& applicationId, const char16_t* name);
    // The names of the Cache key's subkeys in the registry's order, up to the first that cannot
    // be read (or is longer than 255 characters); nothing when the Cache key cannot be opened.
    virtual std::optional<std::vector<std::u16string>> GetCacheApplications();

private:
    std::shared_ptr<Ostrand::QnRegAPI> registry_;
};

}  // namespace Messaging::Utilities
