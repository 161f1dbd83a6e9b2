// The application configuration a host program hands to the module manager: the application
// code, the folders the manager searches for module libraries and the modules to run. Read from
// an XML file by AppConfigFactory (see XMLConfigParser.h for the format).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ostrand {

// One subscription of a module: an exact message name or a regular expression over names.
struct SubscriptionDescription {
    std::u16string name;
    // The module manager loads the module when such a message arrives and the module is not
    // loaded (see the manager's "ondemand" start type).
    bool triggerLoad = true;
    // Only messages of the manager's own session count.
    bool sessionFilter = false;
};

struct ModuleDescription {
    std::u16string name;
    std::u16string configFile;
    std::u16string configPath;
    std::u16string binaryFile;
    std::u16string binaryPath;
    std::u16string logGroupName;
    std::vector<SubscriptionDescription> subscriptions;
    std::vector<SubscriptionDescription> regexSubscriptions;
    std::u16string startType = u"delayed";
    // Kept from the file; the module manager does not receive it.
    int32_t factoryEnabled = 0;
};

struct AppConfig {
    // The folders every configuration starts with: the program's own and the platform's.
    static std::vector<std::u16string> defaultSearchPaths() {
        return {u"$(App.Folder)", u"$(Keelbase.InstallDir)"};
    }

    std::u16string appcode;
    std::vector<std::u16string> searchPaths = defaultSearchPaths();
    std::vector<ModuleDescription> modules;
};

}  // namespace Ostrand
