// Turns the text of an application configuration into an AppConfig.
#pragma once

#include <string>

#include "framework/ModuleStatus.h"
#include "framework/host/AppConfig.h"

namespace Ostrand {

class AppConfigParser {
public:
    virtual ~AppConfigParser() = default;
    // Resets `config` to a new configuration and fills it from `text`. On failure the content of
    // `config` is undefined and must be discarded.
    virtual ModuleStatus parse(const std::u16string& text, AppConfig& config) = 0;
};

}  // namespace Ostrand
