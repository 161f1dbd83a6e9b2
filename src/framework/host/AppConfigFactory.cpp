/*
 * Builds an AppConfig from defaults alone or from XML text, read from a file or given directly.
 * The parser fills the configuration. Then each module's binary and config paths and each search
 * folder have their tokens replaced in place. Any read, parse or replacement failure is logged and
 * yields null, never a half-resolved configuration.
 */
#include "framework/host/AppConfigFactory.h"

#include "diagnostics/ETWLogging.h"
#include "framework/host/XMLConfigParser.h"

namespace Ostrand {

AppConfigFactory::AppConfigFactory(std::shared_ptr<PathHelpers> resolver,
                                   std::shared_ptr<AppConfigParser> parser,
                                   std::shared_ptr<PathAPI> files)
    : resolver_(resolver ? std::move(resolver) : std::make_shared<PathHelpers>()),
      parser_(parser ? std::move(parser) : std::make_shared<XMLConfigParser>()),
      files_(files ? std::move(files) : std::make_shared<PathAPI>()) {}

AppConfigFactory::~AppConfigFactory() = default;

std::shared_ptr<AppConfig> AppConfigFactory::createAppConfigFromFile(const std::u16string& path) {
    std::u16string text;
    if (!files_->readFile(path, text)) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::AppConfigFactory::createAppConfigFromFile",
                u"Could not read file");
        return nullptr;
    }
    return createAppConfig(text);
}

std::shared_ptr<AppConfig> AppConfigFactory::createAppConfig() {
    // No parsing: only the default search folders, resolved, and no modules.
    auto config = std::make_shared<AppConfig>();
    if (!resolvePaths(*config)) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::AppConfigFactory::createAppConfig",
                u"Failed to resolve paths.");
        return nullptr;
    }
    return config;
}

std::shared_ptr<AppConfig> AppConfigFactory::createAppConfig(const std::u16string& xml) {
    auto config = std::make_shared<AppConfig>();
    if (parser_->parse(xml, *config) != MODULE_STATUS_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::AppConfigFactory::createAppConfig",
                u"Failed to parse xml.");
        return nullptr;
    }
    if (!resolvePaths(*config)) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::AppConfigFactory::createAppConfig",
                u"Failed to resolve paths.");
        return nullptr;
    }
    return config;
}

bool AppConfigFactory::resolvePaths(AppConfig& config) {
    for (ModuleDescription& module : config.modules) {
        // The first unresolvable path stops resolution. Paths before it are already changed in
        // this config, which is then discarded.
        if (!resolve(module.binaryPath) || !resolve(module.configPath)) {
            return false;
        }
    }
    for (std::u16string& path : config.searchPaths) {
        if (!resolve(path)) {
            return false;
        }
    }
    return true;
}

// The resolver leaves a token it cannot replace in the text, so a path still holding "$(" after
// replacement counts as a failed one.
bool AppConfigFactory::resolve(std::u16string& path) {
    // Example: "$(Unknown)\x", left as it is by the resolver, still holds "$(" and fails even when
    // replace returned true. A literal "$(" in a path therefore never resolves.
    return resolver_->replace(path) && path.find(u"$(") == std::u16string::npos;
}

}  // namespace Ostrand
