// The settings of one application's event trace provider: its provider GUID and the registry
// key whose values switch it, and the description of the trace session that collects it. Read
// from HKLM "SOFTWARE\Quillon.logging\<app code>" (values stored scrambled); the app code
// "Brenmoor" has built-in defaults when its key is missing.
#pragma once

#include <string>

#include <windows.h>

#include "foundation/registry/CRegKey.h"

namespace ETWLogging::internal {

class ETWAppProperties {
public:
    ETWAppProperties() = default;
    ETWAppProperties(const ETWAppProperties&) = default;
    ETWAppProperties& operator=(const ETWAppProperties&) = default;
    virtual ~ETWAppProperties() = default;

    // False when an app code was loaded before, the ProgramData folder cannot be found, or the
    // settings are incomplete (or missing for any app code but "Brenmoor").
    virtual bool Load(LPCWSTR appCode);
    virtual DWORD GetProgramDataFolder(std::u16string& folder);
    virtual bool LoadFromRegistry(const std::u16string& programData, Ambertide::CRegKey& settings);
    virtual bool LoadDefaults(const std::u16string& programData);
    virtual std::u16string GetEtlFileName() const;
    virtual std::u16string GetRootKeyPath() const;
    // The root key path, "\" and the app code, then "\" and the subkey when one is given.
    virtual std::u16string& GetKeyPath(std::u16string& out, LPCWSTR subkey) const;

    std::u16string appCode;
    std::u16string programData;
    GUID sessionGuid{};
    std::u16string sessionName;
    GUID providerGuid{};
    std::u16string ownerMutexName;
    std::u16string logFolder;
    std::u16string etlFolder;
    std::u16string etlFilePath;
    std::u16string controllerPath;
    HKEY root = HKEY_LOCAL_MACHINE;
    std::u16string settingsKeyPath;
    std::u16string controllerKeyPath;
    std::u16string providerKeyPath;
    std::u16string settingsKeyPathCopy;
};

}  // namespace ETWLogging::internal
