/*
 * Binds the bus library for a module. The constructor loads the library when none is injected,
 * gets the function table from its CreateObject and opens a bus handle. Unless a shim was
 * injected, it then builds a MessageBusShimImpl over that handle, and every bus operation forwards
 * to shim_. Teardown runs in reverse: the shim goes first, because the impl's destructor still
 * calls the table with the handle. The handle closes next, and the library is released last so the
 * table's code stays loaded while it is in use.
 */
#include "framework/bus/MessageBusLib.h"

#include "diagnostics/ETWLogging.h"
#include "framework/Guard.h"
#include "framework/ModuleException.h"
#include "framework/bus/MessageBusShimImpl.h"
#include "framework/performance/PerfTimer.h"

namespace Ostrand {
namespace {

// The library's entry point: given an interface version, it returns the address of that version's
// table, and the constructor treats null as failure.
typedef void* (*CreateObjectFn)(DWORD interfaceVersion);

}  // namespace

MessageBusLib::MessageBusLib(std::shared_ptr<SharedLibrary> library,
                             std::shared_ptr<MessageBusShim> shim)
    : library_(std::move(library)), shim_(std::move(shim)) {
    internal::PerfTimer timer(u"MessageBusLib::MessageBusLib");
    if (!library_) {
        library_ = std::make_shared<SharedLibrary>(messageBusLibraryInfo());
    }
    // Through void(*)(): the generic function pointer type, which may be cast to any other.
    const auto createObject = reinterpret_cast<CreateObjectFn>(
        reinterpret_cast<void (*)()>(library_->getFunctions()->createObject));
    // The table belongs to the library and is not freed here; it stays usable only while library_
    // holds the library.
    functions_ = static_cast<const MessageBusFunctions*>(createObject(PLATFORM_INTERFACE_VERSION));
    if (functions_ == nullptr) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::MessageBusLib::MessageBusLib",
                u"Failed to get message bus functions object. Throwing ModuleException.");
        throw ModuleException("Failed to get message bus functions object");
    }
    const DWORD status = functions_->open(&handle_);
    if (status != MODULE_STATUS_SUCCESS) {
        // open may have written a value before failing; clearing it keeps null meaning nothing is
        // open, which closeHandle relies on.
        handle_ = nullptr;
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::MessageBusLib::MessageBusLib",
                u"Failed to get message bus handle. Error code: %ls(%lu). Throwing "
                u"ModuleException.",
                getModuleStatusName(status), status);
        throw ModuleException("Failed to get message bus handle");
    }
    // An injected shim replaces the impl, so the optional export is not looked up; handle_ is
    // still opened and closed here.
    if (!shim_) {
        try {
            // Through void(*)() as above; a library without the export has none.
            const auto fromUser =
                reinterpret_cast<MessageBusSubscribeFromUserFn>(reinterpret_cast<void (*)()>(
                    library_->getOptionalFunction(kMessageBusSubscribeFromUserExport)));
            shim_ = std::make_shared<MessageBusShimImpl>(handle_, functions_, fromUser);
        } catch (...) {
            closeHandle();  // the destructor does not run for a half-built object
            throw;
        }
    }
}

MessageBusLib::~MessageBusLib() {
    // Order matters: the impl's destructor releases the reply callback through handle_, so it must
    // run before the handle closes.
    shim_.reset();
    closeHandle();
    library_.reset();
}

void MessageBusLib::closeHandle() noexcept {
    if (handle_ == nullptr) {
        return;
    }
    // guardedCall keeps this noexcept, which both the constructor's failure path and the
    // destructor need; a failed close is only logged.
    guardedCall(u"Ostrand::MessageBusLib::~MessageBusLib", [&]() -> ModuleStatus {
        const DWORD status = functions_->close(handle_);
        if (status != MODULE_STATUS_SUCCESS) {
            ZEL_LOG(ETWLogging::LevelWarning, u"Ostrand::MessageBusLib::~MessageBusLib",
                    u"Failed to release message bus. Error code %ls(%lu).",
                    getModuleStatusName(status), status);
        }
        return status;
    });
    // Cleared even after a failed close, so a second call does nothing.
    handle_ = nullptr;
}

ModuleStatus MessageBusLib::publish(const std::shared_ptr<Message>& message, bool activeSession) {
    return shim_->publish(message, activeSession);
}

ModuleStatus MessageBusLib::request(const std::shared_ptr<Message>& message, ULONGLONG replyIndex,
                                    ReplyTarget* replyContext, ULONGLONG timeoutMs,
                                    bool activeSession) {
    return shim_->request(message, replyIndex, replyContext, timeoutMs, activeSession);
}

ModuleStatus MessageBusLib::releaseReplyCallback() {
    return shim_->releaseReplyCallback();
}

DWORD MessageBusLib::subscribe(const std::u16string& name, HandlerSlot* handlerContext) {
    return shim_->subscribe(name, handlerContext);
}

DWORD MessageBusLib::subscribeFilter(const std::u16string& pattern, HandlerSlot* handlerContext) {
    return shim_->subscribeFilter(pattern, handlerContext);
}

DWORD MessageBusLib::subscribeFromUser(const std::u16string& name, DWORD uid,
                                       HandlerSlot* handlerContext) {
    return shim_->subscribeFromUser(name, uid, handlerContext);
}

ModuleStatus MessageBusLib::unsubscribe(DWORD subscriptionId) {
    return shim_->unsubscribe(subscriptionId);
}

}  // namespace Ostrand
