// Test helper: a module manager that records the calls a host program makes (in order, with
// the configuration and parameters it was given) and answers scripted statuses; every call a
// host should not make is recorded as "other" and fails.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/ModuleStatus.h"
#include "framework/host/ModuleManager.h"

namespace zeltest {

// Shared through a shared_ptr between the test and the manager, so the test can still read it
// after the host has destroyed the manager.
struct HostRecord {
    std::vector<std::string> calls;
    Ostrand::ModuleParameters parameters;
    std::shared_ptr<Ostrand::AppConfig> config;
};

class RecordingModuleManager : public Ostrand::ModuleManager {
public:
    // initStatus and startStatus are the scripted answers to initialize and start; every other
    // recorded call answers a fixed status.
    RecordingModuleManager(std::shared_ptr<HostRecord> record, Ostrand::ModuleStatus initStatus,
                           Ostrand::ModuleStatus startStatus)
        : record_(std::move(record)), initStatus_(initStatus), startStatus_(startStatus) {}
    // Pushed from the destructor, so "destroy" lands last in calls when the host releases the
    // manager after its other calls.
    ~RecordingModuleManager() override { record_->calls.push_back("destroy"); }

    Ostrand::ModuleStatus initialize(std::shared_ptr<Ostrand::AppConfig> config,
                                     const Ostrand::ModuleParameters& parameters) override {
        // The configuration and a copy of the parameters are kept before the call is recorded, so
        // the test can inspect exactly what the host passed.
        record_->config = std::move(config);
        record_->parameters = parameters;
        return Call("initialize", initStatus_);
    }
    Ostrand::ModuleStatus start() override { return Call("start", startStatus_); }
    // stop and wait always answer 0, whatever was scripted.
    Ostrand::ModuleStatus stop() override { return Call("stop", 0); }
    Ostrand::ModuleStatus wait() override { return Call("wait", 0); }
    // Module calls are recorded as "other" and answer MODULE_STATUS_UNSUCCESSFUL.
    Ostrand::ModuleStatus addModule(const Ostrand::ModuleDescription&) override { return Other(); }
    Ostrand::ModuleStatus addModuleList(const std::vector<Ostrand::ModuleDescription>&,
                                        Ostrand::ModuleStatusList&) override {
        return Other();
    }
    Ostrand::ModuleStatus loadModule(const Ostrand::ModuleDescription&) override { return Other(); }
    Ostrand::ModuleStatus loadModuleList(const std::vector<Ostrand::ModuleDescription>&,
                                         Ostrand::ModuleStatusList&) override {
        return Other();
    }
    Ostrand::ModuleStatus unloadModule(const std::u16string&, uint8_t) override { return Other(); }
    Ostrand::ModuleStatus purgeModule(const std::u16string&, uint8_t) override { return Other(); }
    // Answers null and, unlike the module calls, records nothing in calls.
    std::shared_ptr<Ostrand::MessageBus> createMessageBusBridge(
        const std::u16string&, std::shared_ptr<Ambertide::IOCContainer>) override {
        return nullptr;
    }

private:
    // Appends the name, then answers the given status unchanged.
    Ostrand::ModuleStatus Call(const char* name, Ostrand::ModuleStatus status) {
        record_->calls.push_back(name);
        return status;
    }
    Ostrand::ModuleStatus Other() { return Call("other", MODULE_STATUS_UNSUCCESSFUL); }

    std::shared_ptr<HostRecord> record_;
    Ostrand::ModuleStatus initStatus_;
    Ostrand::ModuleStatus startStatus_;
};

}  // namespace zeltest
