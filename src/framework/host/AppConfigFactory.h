// Makes application configurations: reads the file, parses it and replaces the $(Name) tokens
// of the module folders and search folders. Every failure gives an empty pointer (logged); a
// configuration is never returned half-read.
#pragma once

#include <memory>
#include <string>

#include "framework/PathAPI.h"
#include "framework/PathHelpers.h"
#include "framework/host/AppConfig.h"
#include "framework/host/AppConfigParser.h"

namespace Ostrand {

class AppConfigFactory {
public:
    // Empty collaborators are replaced by default ones (PathHelpers, XMLConfigParser, PathAPI).
    explicit AppConfigFactory(std::shared_ptr<PathHelpers> resolver = nullptr,
                              std::shared_ptr<AppConfigParser> parser = nullptr,
                              std::shared_ptr<PathAPI> files = nullptr);
    virtual ~AppConfigFactory();

    // The file's configuration (read one byte per character).
    virtual std::shared_ptr<AppConfig> createAppConfigFromFile(const std::u16string& path);
    // A new configuration (no modules, the default search folders), its tokens replaced.
    virtual std::shared_ptr<AppConfig> createAppConfig();
    virtual std::shared_ptr<AppConfig> createAppConfig(const std::u16string& xml);

private:
    bool resolvePaths(AppConfig& config);
    bool resolve(std::u16string& path);

    std::shared_ptr<PathHelpers> resolver_;
    std::shared_ptr<AppConfigParser> parser_;
    std::shared_ptr<PathAPI> files_;
};

}  // namespace Ostrand
