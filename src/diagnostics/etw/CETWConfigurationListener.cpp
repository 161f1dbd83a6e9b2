/*
 * Passes a trace session's enable state and level to the attached logger, then lets registry
 * values override them. Each change first sets the logger from the request. It then reads "Enable"
 * and "Severity" under the provider key, then under provider key\log name, then under provider
 * key\logger's key name, so the deepest key that holds a value wins. Nothing happens until Attach
 * has supplied a logger.
 */
#include "diagnostics/etw/CETWConfigurationListener.h"

#include "foundation/registry/CObfuscatedRegKey.h"

namespace ETWLogging {

CETWConfigurationListener::CETWConfigurationListener(const internal::ETWAppProperties& settings)
    : m_settings(settings) {}

bool CETWConfigurationListener::Attach(CLoggingIf_ex* logger) {
    if (m_logger != nullptr || logger == nullptr) {
        return false;
    }
    m_logger = logger;
    return true;
}

void CETWConfigurationListener::GetProviderKey(HKEY& root, std::u16string& providerKeyPath) {
    root = m_settings.root;
    providerKeyPath = m_settings.providerKeyPath;
}

// The trailing flags argument is not used.
void CETWConfigurationListener::OnConfigChange(bool enable, DWORD level, DWORD) {
    if (m_logger == nullptr) {
        return;
    }
    m_logger->SetEnabled(enable);
    m_logger->SetSeverity(level);
    HKEY root = nullptr;
    std::u16string provider;
    GetProviderKey(root, provider);
    std::u16string logName;
    std::u16string keyName;
    m_logger->GetLogName(logName);
    m_logger->GetKeyName(keyName);
    // The provider key comes from the settings copied at construction. A key that cannot be opened
    // is skipped, so a missing subkey leaves the values set before it in place.
    ApplyRegistry(root, provider);
    ApplyRegistry(root, provider + u"\\" + logName);
    ApplyRegistry(root, provider + u"\\" + keyName);
}

void CETWConfigurationListener::ApplyRegistry(HKEY root, const std::u16string& keyPath) {
    Ambertide::CObfuscatedRegKey key;
    if (key.Open(root, keyPath.c_str(), KEY_READ) != ERROR_SUCCESS) {
        return;
    }
    DWORD value = 0;
    // A value missing from this key leaves the earlier setting unchanged. Any nonzero "Enable"
    // counts as on.
    if (key.QueryDWORDValue(u"Enable", value) == ERROR_SUCCESS) {
        m_logger->SetEnabled(value != 0);
    }
    if (key.QueryDWORDValue(u"Severity", value) == ERROR_SUCCESS) {
        m_logger->SetSeverity(value);
    }
}

}  // namespace ETWLogging
