// The bodies of the eight module entries, shared by every module library. Each library's
// exports (module/exports/ModuleExports.cpp) bind them to the library's own factory. Every
// function checks its pointers (logging and returning MODULE_STATUS_INVALID_PARAMETER), then
// runs inside the framework's guard, so no exception leaves it.
#pragma once

#include <functional>
#include <memory>

#include "framework/module/Module.h"
#include "framework/module/ModuleFunctions.h"

// What a module handle points at: the deleter of the module object, then the object.
struct ModuleHandleRecord {
    void (*deleter)(Ostrand::Module* module);
    Ostrand::Module* module;
};

namespace Ostrand {

// A library's factory: stores a new main object through `out` and returns 0, or returns a
// failure (MODULE_STATUS_INVALID_PARAMETER for a null `out`).
using ModuleFactory = ModuleStatus (*)(Module** out);

// Makes the bus client of InitializeModule, which binds the bus library itself. An exception
// it throws ends in the entry's guard (MODULE_STATUS_UNKNOWN_EXCEPTION); an empty pointer is
// refused by base initialisation (MODULE_STATUS_INVALID_PARAMETER).
using MessageBusClientFactory = std::function<std::shared_ptr<MessageBus>()>;

// Replaces the factory InitializeModule uses; returns the previous one. The default makes a
// MessageBusClient with its default constructor, the client getInstance makes, which loads the
// bus library through the trust check and opens the bus.
MessageBusClientFactory setMessageBusClientFactory(MessageBusClientFactory factory);

namespace entries {

DWORD newModule(ModuleFactory factory, ModuleHandle* handle, LPCWSTR logName) noexcept;
DWORD destroyModule(ModuleHandle handle) noexcept;
DWORD initializeModule(ModuleHandle handle, LPCWSTR name, LPCWSTR secondName, DWORD count,
                       const LPCWSTR* keys, const LPCWSTR* values, void* managerContext,
                       ModuleManagerCallback managerCallback) noexcept;
DWORD initializeModuleV2(ModuleHandle handle, LPCWSTR name, LPCWSTR secondName, DWORD count,
                         const LPCWSTR* keys, const LPCWSTR* values, void* managerContext,
                         ModuleManagerCallback managerCallback, MessageBusHandle busHandle,
                         const MessageBusFunctions* busFunctions) noexcept;
DWORD startModule(ModuleHandle handle) noexcept;
DWORD stopModule(ModuleHandle handle) noexcept;
DWORD uninitializeModule(ModuleHandle handle) noexcept;
DWORD directMessage(ModuleHandle handle, const MessageHeader* header, LPCWSTR name, LPCWSTR sender,
                    LPCWSTR payload) noexcept;

}  // namespace entries
}  // namespace Ostrand
