// The ten operations of the bus library's table. Handles are checked against the set of open
// ones, so a stale or foreign handle gets TIDEWIRE_STATUS_INVALID_HANDLE, and no exception
// leaves an entry.
#include "core/FunctionTable.h"

#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "core/Bus.h"
#include "core/Log.h"
#include "zelguard.h"

namespace tidewire {
namespace {

// The open handles. A handle still open when the library is unloaded is left alone (its
// threads may still run); closing is the owner's job.
struct HandleTable {
    // Guards open.
    std::mutex mutex;
    std::unordered_map<void*, std::shared_ptr<Bus>> open;
    ~HandleTable() {
        for (auto& entry : open) {
            // Each bus is moved into a shared_ptr that is never deleted. That keeps its reference
            // alive, so the Bus destructor does not run at static destruction.
            new std::shared_ptr<Bus>(std::move(entry.second));
        }
    }
};

HandleTable& Handles() {
    static HandleTable table;
    return table;
}

// The pointer is copied under the lock, so the Bus lives until the caller drops it, even if Close
// erases its entry meanwhile.
std::shared_ptr<Bus> Find(TidewireHandle handle) {
    std::lock_guard lock(Handles().mutex);
    auto it = Handles().open.find(handle);
    return it == Handles().open.end() ? nullptr : it->second;
}

// The table's rule for an escaping exception: an allocation failure is TIDEWIRE_STATUS_NO_MEMORY
// (or 0 where the operation answers 0 for any failure), anything else onException.
template <typename Fn>
uint32_t Guard(uint32_t onException, Fn&& fn) noexcept {
    // The second lambda picks the return value for each kind of escape that zel reports.
    return zel::GuardWith([&]() -> uint32_t { return fn(); },
                          [&](zel::Escape escape, const char* what) -> uint32_t {
                              switch (escape) {
                                  case zel::Escape::OutOfMemory:
                                      Log(LogLevel::Error, "out of memory");
                                      // An operation whose failure value is 0, such as Subscribe,
                                      // gets 0 here too, not a status.
                                      return onException == 0 ? 0 : TIDEWIRE_STATUS_NO_MEMORY;
                                  case zel::Escape::Standard:
                                      Log(LogLevel::Error, "unexpected failure: %s", what);
                                      break;
                                  case zel::Escape::Unknown:
                                      Log(LogLevel::Error, "unexpected failure");
                                      break;
                              }
                              return onException;
                          });
}

// Runs fn on the open bus of a handle.
template <typename Fn>
uint32_t WithBus(TidewireHandle handle, uint32_t onFailure, Fn&& fn) noexcept {
    // With onFailure 0, an exception also yields 0, keeping the answer within the operation's own
    // range of values.
    return Guard(onFailure == 0 ? 0 : TIDEWIRE_STATUS_UNKNOWN_EXCEPTION, [&]() -> uint32_t {
        auto bus = Find(handle);
        if (!bus) {
            Log(LogLevel::Warning, "call with an unknown bus handle");
            return onFailure;
        }
        return fn(*bus);
    });
}

// The handle's value is the Bus's own address, the key that Find looks up later.
uint32_t Open(TidewireHandle* handle) {
    return Guard(TIDEWIRE_STATUS_UNKNOWN_EXCEPTION, [&]() -> uint32_t {
        if (handle == nullptr) {
            return TIDEWIRE_STATUS_INVALID_PARAMETER;
        }
        *handle = nullptr;
        std::shared_ptr<Bus> bus = Bus::Open();
        if (!bus) {
            return TIDEWIRE_STATUS_UNSUCCESSFUL;
        }
        std::lock_guard lock(Handles().mutex);
        // Under the lock, so a concurrent Find sees either no entry or the finished one.
        Handles().open[bus.get()] = bus;
        *handle = bus.get();
        return TIDEWIRE_STATUS_SUCCESS;
    });
}

uint32_t Close(TidewireHandle handle) {
    // The handle stays in the table when Close fails, so the caller can try again. On success the
    // entry goes, and the Bus is destroyed once the last copy, including WithBus's, is dropped.
    return WithBus(handle, TIDEWIRE_STATUS_INVALID_HANDLE, [&](Bus& bus) -> uint32_t {
        const uint32_t status = bus.Close();
        if (status == TIDEWIRE_STATUS_SUCCESS) {
            std::lock_guard lock(Handles().mutex);
            Handles().open.erase(handle);
        }
        return status;
    });
}

uint32_t Publish(TidewireHandle handle, const TidewireMessageHeader* header, const char16_t* name,
                 const char16_t* sender, const char16_t* payload) {
    // The last argument, false, is what separates Publish from PublishAsActiveSession, which
    // passes true.
    return WithBus(handle, TIDEWIRE_STATUS_INVALID_HANDLE,
                   [&](Bus& bus) { return bus.Publish(header, name, sender, payload, false); });
}

uint32_t PublishAsActiveSession(TidewireHandle handle, const TidewireMessageHeader* header,
                                const char16_t* name, const char16_t* sender,
                                const char16_t* payload) {
    return WithBus(handle, TIDEWIRE_STATUS_INVALID_HANDLE,
                   [&](Bus& bus) { return bus.Publish(header, name, sender, payload, true); });
}

uint32_t Request(TidewireHandle handle, uint64_t replyIndex, void* replyContext,
                 TidewireReplyCallback callback, const TidewireMessageHeader* header,
                 const char16_t* name, const char16_t* sender, const char16_t* payload,
                 uint64_t timeoutMs) {
    // Request and RequestAsActiveSession differ only in the last argument passed to Bus::Request.
    return WithBus(handle, TIDEWIRE_STATUS_INVALID_HANDLE, [&](Bus& bus) {
        return bus.Request(replyIndex, replyContext, callback, header, name, sender, payload,
                           timeoutMs, false);
    });
}

uint32_t RequestAsActiveSession(TidewireHandle handle, uint64_t replyIndex, void* replyContext,
                                TidewireReplyCallback callback, const TidewireMessageHeader* header,
                                const char16_t* name, const char16_t* sender,
                                const char16_t* payload, uint64_t timeoutMs) {
    return WithBus(handle, TIDEWIRE_STATUS_INVALID_HANDLE, [&](Bus& bus) {
        return bus.Request(replyIndex, replyContext, callback, header, name, sender, payload,
                           timeoutMs, true);
    });
}

uint32_t Subscribe(TidewireHandle handle, void* context, TidewireMessageCallback callback,
                   const char16_t* name) {
    // The answer is a subscription id, where 0 means failure, so an unknown handle or an exception
    // also gives 0.
    return WithBus(handle, 0,
                   [&](Bus& bus) { return bus.Subscribe(context, callback, name, false); });
}

uint32_t SubscribeFilter(TidewireHandle handle, void* context, TidewireMessageCallback callback,
                         const char16_t* pattern) {
    return WithBus(handle, 0,
                   [&](Bus& bus) { return bus.Subscribe(context, callback, pattern, true); });
}

// The id comes from Subscribe, SubscribeFilter or SubscribeFromUser.
uint32_t Unsubscribe(TidewireHandle handle, uint32_t subscriptionId) {
    return WithBus(handle, TIDEWIRE_STATUS_INVALID_HANDLE,
                   [&](Bus& bus) { return bus.Unsubscribe(subscriptionId); });
}

uint32_t ReleaseReplyCallback(TidewireHandle handle, TidewireReplyCallback callback) {
    return WithBus(handle, TIDEWIRE_STATUS_INVALID_HANDLE,
                   [&](Bus& bus) { return bus.ReleaseReplyCallback(callback); });
}

// Aggregate initialisation is positional, so these entries must follow the order of
// TidewireFunctionTable's members, which puts the ActiveSession pair last.
const TidewireFunctionTable kTable = {
    Open,
    Close,
    Publish,
    Request,
    Subscribe,
    SubscribeFilter,
    Unsubscribe,
    ReleaseReplyCallback,
    PublishAsActiveSession,
    RequestAsActiveSession,
};

}  // namespace

// The table is a constant of static storage, so the pointer stays valid as long as the library is
// loaded.
const TidewireFunctionTable* FunctionTable() {
    return &kTable;
}

uint32_t SubscribeFromUser(TidewireHandle handle, void* context, TidewireMessageCallback callback,
                           const char16_t* name, uint32_t uid, uint32_t* subscriptionId) {
    // Unlike Subscribe, this returns a status and writes the id through subscriptionId. An unknown
    // handle gives INVALID_HANDLE and leaves subscriptionId untouched.
    return WithBus(handle, TIDEWIRE_STATUS_INVALID_HANDLE, [&](Bus& bus) -> uint32_t {
        if (subscriptionId == nullptr) {
            Log(LogLevel::Warning, "a subscription from a user without a place for its id");
            return TIDEWIRE_STATUS_INVALID_PARAMETER;
        }
        *subscriptionId = bus.SubscribeFromUser(context, callback, name, uid);
        // Bus::SubscribeFromUser answers 0 on failure. That 0 is still written to the caller
        // before UNSUCCESSFUL is returned.
        return *subscriptionId != 0 ? TIDEWIRE_STATUS_SUCCESS : TIDEWIRE_STATUS_UNSUCCESSFUL;
    });
}

}  // namespace tidewire
