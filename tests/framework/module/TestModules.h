// Module classes for the framework's module tests: one that overrides nothing, one that counts
// and scripts its lifecycle calls, and one that is not a BaseModule at all.
#pragma once

#include <stdexcept>

#include "framework/module/BaseModule.h"
#include "framework/module/ModuleFactory.h"

namespace moduletest {

class PlainModule : public Ostrand::BaseModule {};

class ScriptedModule : public Ostrand::BaseModule {
public:
    static inline int destroyed = 0;
    ~ScriptedModule() override { ++destroyed; }

    Ostrand::ModuleStatus initialize() override {
        ++initializeCalls;
        return initializeResult;
    }
    Ostrand::ModuleStatus start() override { return 0x80000011; }
    Ostrand::ModuleStatus stop() override {
        if (throwOnStop) {
            throw std::runtime_error("stop failed");
        }
        return MODULE_STATUS_SUCCESS;
    }

    int initializeCalls = 0;
    Ostrand::ModuleStatus initializeResult = MODULE_STATUS_SUCCESS;
    bool throwOnStop = false;
};

class ForeignModule : public Ostrand::Module {
public:
    Ostrand::ModuleStatus initialize() override {
        ++initializeCalls;
        return 0x80000004;
    }
    Ostrand::ModuleStatus start() override { return 0; }
    Ostrand::ModuleStatus stop() override { return 0; }
    Ostrand::ModuleStatus uninitialize() override { return 0; }
    Ostrand::ModuleStatus baseInitialize(
        const std::u16string&, const std::u16string&, const Ostrand::ModuleSettings&,
        const std::shared_ptr<Ostrand::internal::ModuleManagerShim>&,
        const std::shared_ptr<Ostrand::MessageBus>&) override {
        ++baseInitializeCalls;
        return 0;
    }
    int initializeCalls = 0;
    int baseInitializeCalls = 0;
};

// Records the calls of the module manager's callback and answers with a scripted status.
struct ManagerCallbackRecorder {
    static inline void* context = nullptr;
    static inline std::u16string name;
    static inline ULONGLONG reserved = 99;
    static inline int calls = 0;
    static inline DWORD answer = 0;

    static void Reset(DWORD withAnswer = 0) {
        context = nullptr;
        name.clear();
        reserved = 99;
        calls = 0;
        answer = withAnswer;
    }
    static DWORD Callback(void* c, LPCWSTR n, ULONGLONG r) {
        context = c;
        name = n;
        reserved = r;
        ++calls;
        return answer;
    }
};

}  // namespace moduletest
