// Applies a trace session's enable requests to an ETW logger, then the registry's overrides:
// "Enable" and "Severity" (scrambled 32-bit values) under the provider key, the provider key
// "\" log name, and the provider key "\" log name "\" module base name; later keys win.
#pragma once

#include <string>

#include "diagnostics/LoggerInterfaces.h"
#include "diagnostics/etw/ETWAppProperties.h"

namespace ETWLogging {

class CETWConfigurationListener : public LoggingConfigListenerIf {
public:
    explicit CETWConfigurationListener(const internal::ETWAppProperties& settings);

    void OnConfigChange(bool enable, DWORD level, DWORD flags) override;
    ~CETWConfigurationListener() override = default;
    // False when a logger is attached already or none is given.
    virtual bool Attach(CLoggingIf_ex* logger);
    virtual void GetProviderKey(HKEY& root, std::u16string& providerKeyPath);
    virtual void ApplyRegistry(HKEY root, const std::u16string& keyPath);

private:
    internal::ETWAppProperties m_settings;
    CLoggingIf_ex* m_logger = nullptr;
};

}  // namespace ETWLogging
