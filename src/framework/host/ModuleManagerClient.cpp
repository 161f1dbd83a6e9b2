/*
 * Implements the module manager by passing each operation to a ModuleManagerLib through one
 * helper, forward. That helper logs an entry line, runs the call inside guardedCall and then logs
 * success or failure with the status name and number. Each operation only supplies a Texts record
 * naming its log texts and saying whether the module name fills their first %ls.
 * createMessageBusBridge is the one operation that builds something here: it wraps a bus from
 * busFactory_ in a MessageBusBridge and returns that bridge instead of a status.
 */
#include "framework/host/ModuleManagerClient.h"

#include "diagnostics/ETWLogging.h"
#include "framework/Guard.h"
#include "framework/bus/MessageBusClient.h"
#include "framework/host/MessageBusBridge.h"

namespace Ostrand {
namespace {

// The log texts of one operation. `name` is the module name where the texts carry one (the
// first %ls of the entry text and, with nameInOutcome, of the success and failure texts).
struct Texts {
    // Call sites fill these fields by position in braced initialisers, so their order is part of
    // every call; stop passes nullptr, false, true to reach successWithStatus.
    LPCWSTR function;
    LPCWSTR entry;
    LPCWSTR success;  // null: no success line
    LPCWSTR failure;
    // Points at a string the caller owns; that string and the Texts temporary both live until
    // forward returns, which is all the logging needs.
    const std::u16string* name = nullptr;
    // False keeps the name out of the outcome lines while still using it on entry;
    // createMessageBusBridge sets it because its success and failure texts have no %ls for a name.
    bool nameInOutcome = true;
    // Consulted only when the outcome is not named; stop sets it so its success line gets the
    // status name and number its %ls(%lu) expects.
    bool successWithStatus = false;
};

// Logs the entry, runs the forwarding step inside the guard and logs its outcome.
template <typename Body>
ModuleStatus forward(const Texts& texts, Body&& body) {
    // The format arguments must match each text's placeholders: an entry text with %ls gets the
    // name, one without gets nothing.
    if (texts.name != nullptr) {
        ZEL_LOG(ETWLogging::LevelNormal, texts.function, texts.entry, texts.name->c_str());
    } else {
        ZEL_LOG(ETWLogging::LevelNormal, texts.function, texts.entry);
    }
    const ModuleStatus status = guardedCall(texts.function, std::forward<Body>(body));
    const bool named = texts.name != nullptr && texts.nameInOutcome;
    if (status == MODULE_STATUS_SUCCESS) {
        // A null success text suppresses the success line entirely; addModuleList and
        // loadModuleList pass null here.
        if (texts.success == nullptr) {
        } else if (named) {
            // Example: addModule for a module named A logs "ModuleManager::addModule(A) succeeded.
            // Returning."
            ZEL_LOG(ETWLogging::LevelNormal, texts.function, texts.success, texts.name->c_str());
        } else if (texts.successWithStatus) {
            // Status is MODULE_STATUS_SUCCESS on this path, so stop's success line always shows
            // the success status name and its number.
            ZEL_LOG(ETWLogging::LevelNormal, texts.function, texts.success,
                    getModuleStatusName(status), status);
        } else {
            ZEL_LOG(ETWLogging::LevelNormal, texts.function, texts.success);
        }
        return status;
    }
    // Any status other than MODULE_STATUS_SUCCESS is logged as a warning. Named failures take
    // three arguments (name, status name, number), the rest take two; for example, unloadModule of
    // A puts A into the first %ls.
    if (named) {
        ZEL_LOG(ETWLogging::LevelWarning, texts.function, texts.failure, texts.name->c_str(),
                getModuleStatusName(status), status);
    } else {
        ZEL_LOG(ETWLogging::LevelWarning, texts.function, texts.failure,
                getModuleStatusName(status), status);
    }
    return status;
}

}  // namespace

std::unique_ptr<ModuleManager> ModuleManagerClient::getInstance(uint8_t createFlag) noexcept {
    // The lambda runs inside guardedCreate. ModuleManagerLib throws ModuleException from its
    // constructor when the instance cannot be created, so that failure arrives there as an
    // exception rather than as a status.
    return guardedCreate<ModuleManager>(u"Ostrand::ModuleManagerClient::getInstance",
                                        u"module manager client", [&] {
                                            return std::make_unique<ModuleManagerClient>(
                                                std::make_shared<ModuleManagerLib>(createFlag));
                                        });
}

ModuleManagerClient::ModuleManagerClient(std::shared_ptr<ModuleManagerLib> lib,
                                         BusFactory busFactory)
    : lib_(std::move(lib)),
      busFactory_(busFactory ? std::move(busFactory)
                             : BusFactory([] { return std::make_shared<MessageBusClient>(); })) {}

ModuleManagerClient::~ModuleManagerClient() = default;

ModuleStatus ModuleManagerClient::initialize(std::shared_ptr<AppConfig> config,
                                             const ModuleParameters& parameters) {
    return forward(
        {u"Ostrand::ModuleManagerClient::initialize", u"Entering ModuleManager::initialize",
         u"ModuleManager::initialize succeeded. Returning.",
         u"ModuleManager: initialize failed. Returning with Module Status: %ls(%lu)"},
        [&] { return lib_->initialize(config, parameters); });
}

ModuleStatus ModuleManagerClient::start() {
    return forward({u"Ostrand::ModuleManagerClient::start", u"Entering ModuleManager::start",
                    u"ModuleManager::start succeeded. Returning.",
                    u"ModuleManager: Failed to start. Returning with Module Status: %ls(%lu)"},
                   [&] { return lib_->start(); });
}

ModuleStatus ModuleManagerClient::stop() {
    // Unlike the other operations, stop's success line includes the status; the trailing nullptr,
    // false, true mean no name, no name in the outcome, and success with status.
    return forward({u"Ostrand::ModuleManagerClient::stop", u"Entering ModuleManager::stop",
                    u"ModuleManager::stop succeeded. Returning with Module Status: %ls(%lu)",
                    u"ModuleManager: Failed to stop. Returning with Module Status: %ls(%lu)",
                    nullptr, false, true},
                   [&] { return lib_->stop(); });
}

ModuleStatus ModuleManagerClient::wait() {
    return forward({u"Ostrand::ModuleManagerClient::wait", u"Entering ModuleManager::wait",
                    u"ModuleManager::wait succeeded. Returning",
                    u"ModuleManager: Failed to wait. Returning with Module Status: %ls(%lu)"},
                   [&] { return lib_->wait(); });
}

ModuleStatus ModuleManagerClient::addModule(const ModuleDescription& module) {
    return forward(
        {u"Ostrand::ModuleManagerClient::addModule", u"Entering ModuleManager::addModule(%ls)",
         u"ModuleManager::addModule(%ls) succeeded. Returning.",
         u"ModuleManager: Failed to add module %ls. Returning with Module Status: "
         u"%ls(%lu)",
         &module.name},
        [&] { return lib_->addModule(module); });
}

ModuleStatus ModuleManagerClient::addModuleList(const std::vector<ModuleDescription>& modules,
                                                ModuleStatusList& statuses) {
    // No success line is logged here; the per-module results are appended to statuses by
    // ModuleManagerLib.
    return forward({u"Ostrand::ModuleManagerClient::addModuleList",
                    u"Entering ModuleManager::addModuleList", nullptr,
                    u"ModuleManager: Failed to add module List. Returning with Module Status: "
                    u"%ls(%lu)"},
                   [&] { return lib_->addModuleList(modules, statuses); });
}

ModuleStatus ModuleManagerClient::loadModule(const ModuleDescription& module) {
    return forward(
        {u"Ostrand::ModuleManagerClient::loadModule", u"Entering ModuleManager::loadModule(%ls)",
         u"ModuleManager::loadModule(%ls) succeeded. Returning.",
         u"ModuleManager: Failed to load module %ls. Returning with Module Status: "
         u"%ls(%lu)",
         &module.name},
        [&] { return lib_->loadModule(module); });
}

ModuleStatus ModuleManagerClient::loadModuleList(const std::vector<ModuleDescription>& modules,
                                                 ModuleStatusList& statuses) {
    return forward(
        {u"Ostrand::ModuleManagerClient::loadModuleList", u"Entering ModuleManager::loadModuleList",
         nullptr, u"ModuleManager: Failed to load module. Returning with Module Status: %ls(%lu)"},
        [&] { return lib_->loadModuleList(modules, statuses); });
}

ModuleStatus ModuleManagerClient::unloadModule(const std::u16string& name, uint8_t flag) {
    return forward({u"Ostrand::ModuleManagerClient::unloadModule",
                    u"Entering ModuleManager::unloadModule(%ls)",
                    u"ModuleManager::unloadModule(%ls) succeeded. Returning.",
                    u"ModuleManager: Failed to unload module %ls. Returning with Module Status: "
                    u"%ls(%lu)",
                    &name},
                   [&] { return lib_->unloadModule(name, flag); });
}

ModuleStatus ModuleManagerClient::purgeModule(const std::u16string& name, uint8_t flag) {
    return forward(
        {u"Ostrand::ModuleManagerClient::purgeModule", u"Entering ModuleManager::purgeModule(%ls)",
         u"ModuleManager::purgeModule(%ls) succeeded. Returning.",
         u"ModuleManager: Failed to purge module %ls. Returning with Module Status: "
         u"%ls(%lu)",
         &name},
        [&] { return lib_->purgeModule(name, flag); });
}

std::shared_ptr<MessageBus> ModuleManagerClient::createMessageBusBridge(
    const std::u16string& moduleName, std::shared_ptr<Ambertide::IOCContainer> container) {
    std::shared_ptr<MessageBus> bridge;
    // The status from forward is dropped; the caller learns of a failure only through an empty
    // pointer.
    forward({u"Ostrand::ModuleManagerClient::createMessageBusBridge",
             u"Entering ModuleManager::createMessageBusBridge with name %ls",
             u"ModuleManager::createMessageBusBridge succeeded. Returning new Message Bus Bridge",
             u"ModuleManager: Failed to instantiate Message Bus Bridge. Returning nullptr. Module "
             u"Status: %ls(%lu)",
             &moduleName, false},
            [&]() -> ModuleStatus {
                // If anything here throws, the assignment never happens and bridge stays empty.
                bridge = std::make_shared<MessageBusBridge>(moduleName, busFactory_(), container);
                return MODULE_STATUS_SUCCESS;
            });
    return bridge;
}

}  // namespace Ostrand
