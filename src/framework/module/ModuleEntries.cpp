/*
 * Implements the exported entries that the module manager calls through a module handle. newModule
 * builds the module with the library's factory and wraps it in a handle record that carries the
 * deleter. The initialize entries check the manager's arguments and build the settings map, a
 * manager shim and a bus client. They then run base initialisation followed by the module's own
 * initialize. Start, stop, uninitialize and direct messages go to the handle's module. All work
 * runs inside guardedCall under the entry's name. The bus client for InitializeModule comes from a
 * replaceable factory that is guarded by a mutex.
 */
#include "framework/module/ModuleEntries.h"

#include <mutex>

#include "diagnostics/ETWLogging.h"
#include "framework/Guard.h"
#include "framework/bus/MessageBusClient.h"
#include "framework/bus/MessageBusShimImpl.h"
#include "framework/module/BaseModule.h"
#include "framework/module/LoggerIdentity.h"

namespace Ostrand {
namespace {

// A client that binds the bus library itself (its default constructor). A failed binding
// throws ModuleException, which the entry's guard turns into MODULE_STATUS_UNKNOWN_EXCEPTION.
std::shared_ptr<MessageBus> BindBusLibrary() {
    return std::make_shared<MessageBusClient>();
}

std::mutex& ClientFactoryLock() {
    static std::mutex lock;
    return lock;
}

MessageBusClientFactory& ClientFactory() {
    // Built on first use with the default that binds the bus library; setMessageBusClientFactory
    // can replace it.
    static MessageBusClientFactory factory = &BindBusLibrary;
    return factory;
}

std::shared_ptr<MessageBus> MakeBusClient() {
    // The factory is copied under the lock and called outside it, so a slow factory does not block
    // a concurrent setter, and a factory that calls setMessageBusClientFactory does not deadlock
    // on the non-recursive mutex.
    MessageBusClientFactory factory;
    {
        std::lock_guard<std::mutex> guard(ClientFactoryLock());
        factory = ClientFactory();
    }
    // An empty factory yields a null bus, which baseInitialize rejects with
    // MODULE_STATUS_INVALID_PARAMETER.
    return factory ? factory() : nullptr;
}

DWORD InvalidParameter(LPCWSTR entry, LPCWSTR text) {
    ZEL_LOG(ETWLogging::LevelError, entry, text);
    return MODULE_STATUS_INVALID_PARAMETER;
}

// A handle record whose module pointer is null counts as invalid for every entry except
// destroyModule.
bool HasModule(ModuleHandle handle) {
    return handle != nullptr && handle->module != nullptr;
}

// The manager's arguments of InitializeModule: every string and array it reads must be there.
DWORD CheckInitializeArguments(LPCWSTR entry, ModuleHandle handle, LPCWSTR name, LPCWSTR secondName,
                               DWORD count, const LPCWSTR* keys, const LPCWSTR* values) {
    if (!HasModule(handle)) {
        return InvalidParameter(entry, u"Invalid handle.");
    }
    if (name == nullptr || secondName == nullptr) {
        return InvalidParameter(entry, u"Invalid module name.");
    }
    // A count of zero accepts null arrays; with count 2 and keys[1] null, the loop below rejects
    // the settings.
    if (count > 0 && (keys == nullptr || values == nullptr)) {
        return InvalidParameter(entry, u"Invalid settings.");
    }
    for (DWORD i = 0; i < count; ++i) {
        if (keys[i] == nullptr || values[i] == nullptr) {
            return InvalidParameter(entry, u"Invalid settings.");
        }
    }
    return MODULE_STATUS_SUCCESS;
}

// The settings map; of keys given twice, the first value stays.
ModuleSettings MakeSettings(DWORD count, const LPCWSTR* keys, const LPCWSTR* values) {
    ModuleSettings settings;
    for (DWORD i = 0; i < count; ++i) {
        // emplace leaves an existing key alone: keys {"a","a"} with values {"1","2"} give "a"
        // mapped to "1".
        settings.emplace(keys[i], values[i]);
    }
    return settings;
}

// Base initialisation with the given bus, then the module's own initialize.
template <typename MakeBus>
DWORD InitializeWith(LPCWSTR entry, ModuleHandle handle, LPCWSTR name, LPCWSTR secondName,
                     DWORD count, const LPCWSTR* keys, const LPCWSTR* values, void* managerContext,
                     ModuleManagerCallback managerCallback, MakeBus&& makeBus) {
    // Only a nonzero status returns early, so this relies on MODULE_STATUS_SUCCESS being zero.
    if (const DWORD status =
            CheckInitializeArguments(entry, handle, name, secondName, count, keys, values)) {
        return status;
    }
    return guardedCall(entry, [&]() -> ModuleStatus {
        // A module not derived from BaseModule gets no settings, shim or bus; only its initialize
        // runs.
        auto* base = dynamic_cast<BaseModule*>(handle->module);
        if (base == nullptr) {
            return handle->module->initialize();
        }
        const ModuleSettings settings = MakeSettings(count, keys, values);
        auto shim = std::make_shared<internal::ModuleManagerShim>(managerContext, managerCallback);
        std::shared_ptr<MessageBus> bus = makeBus();
        // The qualified call skips any override in the module class. The bus and shim are stored
        // before the module's initialize runs, so that initialize can already publish and
        // subscribe.
        const ModuleStatus status =
            base->BaseModule::baseInitialize(name, secondName, settings, shim, bus);
        if (status != MODULE_STATUS_SUCCESS) {
            ZEL_LOG(ETWLogging::LevelError, entry,
                    u"Failed to initialize base module. Error code %lu.", status);
            return status;
        }
        // Reached only after base initialisation succeeded; its status is the entry's result.
        return base->initialize();
    });
}

template <typename Call>
DWORD CallModule(LPCWSTR entry, ModuleHandle handle, Call&& call) {
    if (!HasModule(handle)) {
        return InvalidParameter(entry, u"Invalid handle.");
    }
    return guardedCall(entry, [&]() -> ModuleStatus { return call(*handle->module); });
}

// The record keeps this function as its deleter, and destroyModule frees the module through it.
void DeleteModule(Module* module) {
    delete module;
}

}  // namespace

MessageBusClientFactory setMessageBusClientFactory(MessageBusClientFactory factory) {
    std::lock_guard<std::mutex> guard(ClientFactoryLock());
    // The previous factory is handed back so a caller can restore it later.
    MessageBusClientFactory previous = std::move(ClientFactory());
    ClientFactory() = std::move(factory);
    return previous;
}

namespace entries {

DWORD newModule(ModuleFactory factory, ModuleHandle* handle, LPCWSTR logName) noexcept {
    if (handle == nullptr) {
        return InvalidParameter(u"NewModule", u"Invalid handle address.");
    }
    // A null or empty log name leaves the identity unchanged, for example the name set when the
    // library was attached.
    if (logName != nullptr && logName[0] != u'\0') {
        internal::setLoggerIdentity(logName);
    }
    return guardedCall(u"NewModule", [&]() -> ModuleStatus {
        Module* module = nullptr;
        // On failure no handle is written.
        const ModuleStatus status = factory(&module);
        if (status != MODULE_STATUS_SUCCESS) {
            return status;
        }
        // The unique_ptr frees the module if allocating the record throws; release then passes
        // ownership to the record.
        std::unique_ptr<Module> owned(module);
        *handle = new ModuleHandleRecord{&DeleteModule, owned.release()};
        return MODULE_STATUS_SUCCESS;
    });
}

DWORD destroyModule(ModuleHandle handle) noexcept {
    if (handle == nullptr) {
        return InvalidParameter(u"DestroyModule", u"Invalid handle.");
    }
    return guardedCall(u"DestroyModule", [&]() -> ModuleStatus {
        // The record is freed when the lambda returns, also if the deleter throws; a null module
        // frees only the record.
        std::unique_ptr<ModuleHandleRecord> record(handle);
        if (record->module != nullptr) {
            record->deleter(record->module);
        }
        return MODULE_STATUS_SUCCESS;
    });
}

DWORD initializeModule(ModuleHandle handle, LPCWSTR name, LPCWSTR secondName, DWORD count,
                       const LPCWSTR* keys, const LPCWSTR* values, void* managerContext,
                       ModuleManagerCallback managerCallback) noexcept {
    // InitializeModule gets its bus from the client factory, which by default binds the bus
    // library itself.
    return InitializeWith(u"InitializeModule", handle, name, secondName, count, keys, values,
                          managerContext, managerCallback, &MakeBusClient);
}

DWORD initializeModuleV2(ModuleHandle handle, LPCWSTR name, LPCWSTR secondName, DWORD count,
                         const LPCWSTR* keys, const LPCWSTR* values, void* managerContext,
                         ModuleManagerCallback managerCallback, MessageBusHandle busHandle,
                         const MessageBusFunctions* busFunctions) noexcept {
    return InitializeWith(u"InitializeModuleV2", handle, name, secondName, count, keys, values,
                          managerContext, managerCallback, [&]() -> std::shared_ptr<MessageBus> {
                              // InitializeModuleV2 wraps the bus handle and functions the manager
                              // passes instead of binding the library. They are captured by
                              // reference, which holds because InitializeWith calls the lambda
                              // before returning.
                              return std::make_shared<MessageBusClient>(
                                  std::make_shared<MessageBusShimImpl>(busHandle, busFunctions));
                          });
}

DWORD startModule(ModuleHandle handle) noexcept {
    return CallModule(u"StartModule", handle, [](Module& m) { return m.start(); });
}

DWORD stopModule(ModuleHandle handle) noexcept {
    return CallModule(u"StopModule", handle, [](Module& m) { return m.stop(); });
}

DWORD uninitializeModule(ModuleHandle handle) noexcept {
    return CallModule(u"UninitializeModule", handle, [](Module& m) { return m.uninitialize(); });
}

DWORD directMessage(ModuleHandle handle, const MessageHeader* header, LPCWSTR name, LPCWSTR sender,
                    LPCWSTR payload) noexcept {
    if (!HasModule(handle)) {
        return InvalidParameter(u"DirectMessage", u"Invalid handle.");
    }
    if (name == nullptr || sender == nullptr || payload == nullptr) {
        return InvalidParameter(u"DirectMessage", u"Invalid message.");
    }
    return guardedCall(u"DirectMessage", [&]() -> ModuleStatus {
        // A null result from Message::create becomes MODULE_STATUS_INVALID_PARAMETER.
        std::shared_ptr<Message> message = Message::create(name, sender, payload);
        if (!message) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        copyMessageHeader(message->getHeader(), header);
        auto* base = dynamic_cast<BaseModule*>(handle->module);
        // A module not derived from BaseModule has no bus client, so the message is dropped and
        // the entry reports success.
        if (base == nullptr) {
            return MODULE_STATUS_SUCCESS;
        }
        return base->directMessage(message);
    });
}

}  // namespace entries
}  // namespace Ostrand
