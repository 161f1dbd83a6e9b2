/*
 * Implements the bus client over a MessageBusShim. Subscriptions are kept in subscriptions_ by
 * alias; each entry owns a HandlerSlot whose raw pointer goes to the shim, and it records the
 * shim's id so that unsubscribe and the destructor can release it. Each request gets a fresh index
 * in pendingReplies_ before the shim sees it. replyCallback, reached through replyTarget_, removes
 * that entry and settles its promise; the caller's Reply then waits on the future, or a completion
 * runs the reply handler. Publishing a reply also sends a non-reply copy of the same object once,
 * tracked by a header flag.
 */
#include "framework/bus/MessageBusClient.h"

#include <optional>
#include <regex>

#include "diagnostics/ETWLogging.h"
#include "framework/Guard.h"
#include "framework/ModuleException.h"
#include "framework/bus/MessageBusLib.h"

namespace Ostrand {

// Delegates to the main constructor, so the null-shim check and the session lookup exist in one
// place.
MessageBusClient::MessageBusClient() : MessageBusClient(std::make_shared<MessageBusLib>()) {}

std::unique_ptr<MessageBusClient> MessageBusClient::getInstance() noexcept {
    // The default constructor can throw while binding the library, and routing it through
    // guardedCreate keeps this entry point noexcept.
    return guardedCreate<MessageBusClient>(u"Ostrand::MessageBusClient::getInstance",
                                           u"message bus client",
                                           [] { return std::make_unique<MessageBusClient>(); });
}

MessageBusClient::MessageBusClient(std::shared_ptr<MessageBusShim> shim,
                                   std::shared_ptr<ProcessSessionQuery> processApi,
                                   std::shared_ptr<Ambertide::Clock> clock)
    : shim_(std::move(shim)),
      processApi_(processApi ? std::move(processApi) : makeDefaultProcessSessionQuery()),
      clock_(clock ? std::move(clock) : Ambertide::SystemClock()) {
    // Checked after the members are initialised; throwing here means no destructor runs, so
    // nothing has been registered with the shim yet.
    if (!shim_) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::MessageBusClient::MessageBusClient",
                u"Invalid message bus shim. Throwing ModuleException.");
        throw ModuleException("Invalid message bus shim");
    }
    // Captures `this`, and the shim receives &replyTarget_ with every request. The destructor
    // therefore releases the reply callback at the bus before the object goes away.
    replyTarget_ = [this](ULONGLONG index, const std::shared_ptr<Message>& message, DWORD status) {
        return replyCallback(index, message, status);
    };
    const DWORD processId = processApi_->getCurrentProcessId();
    DWORD sessionId = 0;
    // When the query fails, sessionId_ is 0, which makes sessionFiltered hand back every handler
    // unwrapped.
    if (processApi_->processIdToSessionId(processId, &sessionId)) {
        ZEL_LOG(ETWLogging::LevelNormal, u"Ostrand::MessageBusClient::MessageBusClient",
                u"Found session id %ld for process %ld", static_cast<LONG>(sessionId),
                static_cast<LONG>(processId));
        sessionId_ = sessionId;
    } else {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::MessageBusClient::MessageBusClient",
                u"Failed to get the session id for process %ld - defaulting to %ld",
                static_cast<LONG>(processId), static_cast<LONG>(0));
        sessionId_ = 0;
    }
}

MessageBusClient::~MessageBusClient() {
    // The map is swapped out under the lock and unsubscribed outside it, because the shim's
    // unsubscribe waits for handlers that may themselves take subscriptionLock_. Promises still in
    // pendingReplies_ are destroyed with the map, and their futures then report a broken promise.
    guardedCall(u"Ostrand::MessageBusClient::~MessageBusClient", [&]() -> ModuleStatus {
        std::unordered_map<std::u16string, AliasEntry> entries;
        {
            std::lock_guard<std::mutex> lock(subscriptionLock_);
            entries.swap(subscriptions_);
        }
        for (auto& [alias, entry] : entries) {
            unsubscribeAll(entry);
        }
        shim_->releaseReplyCallback();
        return MODULE_STATUS_SUCCESS;
    });
}

ModuleStatus MessageBusClient::publish(const std::shared_ptr<Message>& message) {
    return internalPublish(message, false);
}

ModuleStatus MessageBusClient::publishAsActiveSession(const std::shared_ptr<Message>& message) {
    return internalPublish(message, true);
}

ModuleStatus MessageBusClient::internalPublish(const std::shared_ptr<Message>& message,
                                               bool activeSession) {
    if (!message) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    MessageHeader& header = message->getHeader();
    bool copyDue = false;
    // A reply owes one non-reply copy unless its sender opted out or the copy was already sent.
    if (testFlag(header, MESSAGE_FLAG_REPLY) && !testFlag(header, MESSAGE_FLAG_NO_NON_REPLY_COPY) &&
        !testFlag(header, MESSAGE_FLAG_NON_REPLY_COPY_PUBLISHED)) {
        // The flag is set before the first publish, so the reply on the bus already carries it and
        // republishing this object sends no second copy.
        setFlag(header, MESSAGE_FLAG_NON_REPLY_COPY_PUBLISHED);
        copyDue = true;
    }
    const ModuleStatus status = shim_->publish(message, activeSession);
    if (status != MODULE_STATUS_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::MessageBusClient::internalPublish",
                u"Failed to publish message. Error code %lu.", status);
        return status;
    }
    // The copy is the same object with its reply flag and inReplyTo cleared, so after this call
    // the caller's message is the non-reply form.
    if (copyDue) {
        clearFlag(header, MESSAGE_FLAG_REPLY);
        clearInReplyTo(header);
        const ModuleStatus copyStatus = shim_->publish(message, activeSession);
        // Only logged: the reply itself went out, so the call still succeeds.
        if (copyStatus != MODULE_STATUS_SUCCESS) {
            ZEL_LOG(ETWLogging::LevelWarning, u"Ostrand::MessageBusClient::internalPublish",
                    u"Failed to publish non-reply copy of the message. Error code %lu.",
                    copyStatus);
        }
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus MessageBusClient::request(const std::shared_ptr<Message>& message,
                                       const ReplyHandler& handler, ULONGLONG timeoutMs) {
    return internalRequest(message, nullptr, &handler, timeoutMs, false);
}

ModuleStatus MessageBusClient::request(const std::shared_ptr<Message>& message,
                                       std::shared_ptr<Reply>& reply, ULONGLONG timeoutMs) {
    return internalRequest(message, &reply, nullptr, timeoutMs, false);
}

ModuleStatus MessageBusClient::requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                      const ReplyHandler& handler,
                                                      ULONGLONG timeoutMs) {
    return internalRequest(message, nullptr, &handler, timeoutMs, true);
}

ModuleStatus MessageBusClient::requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                      std::shared_ptr<Reply>& reply,
                                                      ULONGLONG timeoutMs) {
    return internalRequest(message, &reply, nullptr, timeoutMs, true);
}

ModuleStatus MessageBusClient::internalRequest(const std::shared_ptr<Message>& message,
                                               std::shared_ptr<Reply>* reply,
                                               const ReplyHandler* handler, ULONGLONG timeoutMs,
                                               bool activeSession) {
    ULONGLONG index = 0;
    ReplyFuture future;
    {
        // The entry is registered before the shim sees the request, so a reply that arrives at
        // once on a bus thread finds its index.
        std::lock_guard<std::mutex> lock(pendingLock_);
        index = nextReplyIndex_++;
        PendingEntry entry;
        if (handler != nullptr) {
            // The future sits behind a shared_ptr because std::function needs a copyable callable
            // and std::future can only be moved.
            auto shared = std::make_shared<ReplyFuture>(entry.promise.get_future());
            entry.completion = [shared, onReply = *handler, clock = clock_] {
                // A timeout of 0 is enough here: replyCallback settles the promise before it runs
                // the completion, so wait() returns at once.
                auto settled = std::make_shared<ReplyImpl>(std::move(*shared), 0, clock);
                settled->wait();
                onReply(settled);
            };
        } else {
            future = entry.promise.get_future();
        }
        // emplace fails only when the index is still in the map.
        if (!pendingReplies_.emplace(index, std::move(entry)).second) {
            ZEL_LOG(ETWLogging::LevelError, u"Ostrand::MessageBusClient::internalRequest",
                    u"Unable to create reply promise. Returning.");
            return MODULE_STATUS_UNSUCCESSFUL;
        }
    }
    const ModuleStatus status =
        shim_->request(message, index, &replyTarget_, timeoutMs, activeSession);
    // On a refused request the entry is dropped, so a handler is never called and the caller's
    // `reply` is left untouched.
    if (status != MODULE_STATUS_SUCCESS) {
        std::lock_guard<std::mutex> lock(pendingLock_);
        pendingReplies_.erase(index);
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::MessageBusClient::internalRequest",
                u"Failed to make request. Error code %lu.", status);
        return status;
    }
    if (reply != nullptr) {
        *reply = std::make_shared<ReplyImpl>(std::move(future), timeoutMs, clock_);
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus MessageBusClient::replyCallback(ULONGLONG replyIndex,
                                             const std::shared_ptr<Message>& message,
                                             DWORD status) {
    PendingEntry entry;
    {
        std::lock_guard<std::mutex> lock(pendingLock_);
        auto it = pendingReplies_.find(replyIndex);
        // This index was never registered, was erased after the shim refused the request, or has
        // already been settled.
        if (it == pendingReplies_.end()) {
            ZEL_LOG(ETWLogging::LevelWarning, u"Ostrand::MessageBusClient::replyCallback",
                    u"Reply index not found. Returning");
            return MODULE_STATUS_NOT_FOUND;
        }
        entry = std::move(it->second);
        pendingReplies_.erase(it);
    }
    if (status == MODULE_STATUS_SUCCESS) {
        entry.promise.set_value(message);
    } else {
        // Any status other than 0 becomes an exception stored in the future, which the Reply
        // reports as a failure.
        entry.promise.set_exception(makeReplyFailure(status));
    }
    if (entry.completion) {
        // The user's reply handler runs on a bus thread; guardedCall keeps its failure from
        // propagating into the bus.
        guardedCall(u"Ostrand::MessageBusClient::replyCallback", [&]() -> ModuleStatus {
            entry.completion();
            return MODULE_STATUS_SUCCESS;
        });
    }
    return MODULE_STATUS_SUCCESS;
}

MessageHandler MessageBusClient::sessionFiltered(const MessageHandler& handler) const {
    if (sessionId_ == 0) {
        return handler;
    }
    // The own session id is captured at subscribe time. Example with own session 2: a message
    // whose extension says session 1 is answered with success and dropped, while session 0,
    // session 2 or no extension at all reaches the handler.
    return [handler, own = sessionId_](const std::shared_ptr<Message>& message) -> ModuleStatus {
        if (message) {
            const auto extension =
                getSessionExtension(message->getHeader(), MESSAGE_HEADER_VERSION);
            if (extension && extension->sessionId != 0 && extension->sessionId != own) {
                return MODULE_STATUS_SUCCESS;
            }
        }
        return handler(message);
    };
}

ModuleStatus MessageBusClient::addExact(const std::u16string& name, const std::u16string& alias,
                                        MessageHandler handler, std::optional<DWORD> fromUid) {
    // The slot is created before the lock is taken. The shim keeps only slot.get(), which stays
    // valid while the vector holds the shared_ptr, even when the vector reallocates.
    auto slot = std::make_shared<HandlerSlot>(std::move(handler));
    std::lock_guard<std::mutex> lock(subscriptionLock_);
    // operator[] creates the alias entry when it is missing; an entry created here stays in the
    // map, empty, if the shim refuses.
    auto& exact = subscriptions_[alias].exact;
    // Kept before the bus knows the context, so a delivery can never find it gone.
    exact.push_back(ExactSubscription{0, name, slot});
    const DWORD id = fromUid ? shim_->subscribeFromUser(name, *fromUid, slot.get())
                             : shim_->subscribe(name, slot.get());
    // An id of 0 means the shim refused. The lock is still held, so the failed subscription is the
    // vector's last element.
    if (id == 0) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::MessageBusClient::subscribe",
                u"Failed to subscribe. Alias: %ls Message name: %ls", alias, name);
        exact.pop_back();
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    exact.back().id = id;
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus MessageBusClient::addPattern(const std::u16string& pattern,
                                          const std::u16string& alias, MessageHandler handler) {
    // The pattern is compiled before the slot is created and the lock is taken, so an invalid
    // pattern changes nothing.
    std::optional<NamePattern> regex;
    try {
        regex.emplace(pattern);
    } catch (const std::regex_error& e) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::MessageBusClient::subscribeFilter",
                u"subscribeFilter failed. Regex error with regex \"%ls\" [caught: %hs]", pattern,
                e.what());
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    auto slot = std::make_shared<HandlerSlot>(std::move(handler));
    std::lock_guard<std::mutex> lock(subscriptionLock_);
    auto& patterns = subscriptions_[alias].patterns;
    patterns.push_back(PatternSubscription{0, pattern, std::move(*regex), slot});
    // The shim gets the raw pattern text; the compiled NamePattern is used only by dispatch.
    const DWORD id = shim_->subscribeFilter(pattern, slot.get());
    if (id == 0) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::MessageBusClient::subscribeFilter",
                u"Failed to subscribeFilter. Alias: %ls Message nameRegex: %ls", alias, pattern);
        patterns.pop_back();
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    patterns.back().id = id;
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus MessageBusClient::subscribe(const std::u16string& name, const std::u16string& alias,
                                         const MessageHandler& handler) {
    return addExact(name, alias, handler);
}

ModuleStatus MessageBusClient::subscribeFromUser(const std::u16string& name,
                                                 const std::u16string& alias, DWORD uid,
                                                 const MessageHandler& handler) {
    // The uid is checked here too: a shim (or bus) without the library's subscription delivers
    // every sender's messages of the name.
    return addExact(name, alias, UidFiltered(uid, handler), uid);
}

ModuleStatus MessageBusClient::subscribe(const std::u16string& name,
                                         const MessageHandler& handler) {
    // The name doubles as the alias, so unsubscribe(name) removes this subscription together with
    // any others filed under that name.
    return addExact(name, name, handler);
}

ModuleStatus MessageBusClient::subscribeSession(const std::u16string& name,
                                                const std::u16string& alias,
                                                const MessageHandler& handler) {
    // The session filter is applied outside the subscription lock, before addExact takes it.
    return addExact(name, alias, sessionFiltered(handler));
}

ModuleStatus MessageBusClient::subscribeSession(const std::u16string& name,
                                                const MessageHandler& handler) {
    return addExact(name, name, sessionFiltered(handler));
}

ModuleStatus MessageBusClient::subscribeFilter(const std::u16string& pattern,
                                               const std::u16string& alias,
                                               const MessageHandler& handler) {
    return addPattern(pattern, alias, handler);
}

ModuleStatus MessageBusClient::subscribeFilter(const std::u16string& pattern,
                                               const MessageHandler& handler) {
    // The pattern doubles as the alias, as with the one-argument exact subscribe.
    return addPattern(pattern, pattern, handler);
}

ModuleStatus MessageBusClient::subscribeFilterSession(const std::u16string& pattern,
                                                      const std::u16string& alias,
                                                      const MessageHandler& handler) {
    return addPattern(pattern, alias, sessionFiltered(handler));
}

ModuleStatus MessageBusClient::subscribeFilterSession(const std::u16string& pattern,
                                                      const MessageHandler& handler) {
    return addPattern(pattern, pattern, sessionFiltered(handler));
}

// Every id here is nonzero, because subscriptions the shim refused were removed when they failed.
void MessageBusClient::unsubscribeAll(AliasEntry& entry) {
    for (const auto& s : entry.exact) {
        shim_->unsubscribe(s.id);
    }
    for (const auto& s : entry.patterns) {
        shim_->unsubscribe(s.id);
    }
}

ModuleStatus MessageBusClient::unsubscribe(const std::u16string& alias) {
    AliasEntry entry;
    {
        std::lock_guard<std::mutex> lock(subscriptionLock_);
        auto it = subscriptions_.find(alias);
        // An unknown alias is not an error, so unsubscribing twice succeeds.
        if (it == subscriptions_.end()) {
            ZEL_LOG(ETWLogging::LevelWarning, u"Ostrand::MessageBusClient::unsubscribe",
                    u"Subscription not found. Alias: %ls.", alias);
            return MODULE_STATUS_SUCCESS;
        }
        // The entry is moved out and erased under the lock, so no other caller can see it or
        // unsubscribe it again.
        entry = std::move(it->second);
        subscriptions_.erase(it);
    }
    // The bus waits here for deliveries in progress on other threads; the subscription lock is
    // not held, so those handlers may still subscribe and unsubscribe.
    unsubscribeAll(entry);
    // `entry` is destroyed only here, after the shim has stopped delivering, so no HandlerSlot is
    // freed while the bus may still call it.
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus MessageBusClient::dispatch(const std::shared_ptr<Message>& message) {
    if (!message) {
        return MODULE_STATUS_SUCCESS;
    }
    // Each handler runs inside guardedCall, so one handler's failure does not stop delivery to the
    // rest; its status is ignored.
    const auto deliver = [&message](const HandlerSlot& slot) {
        guardedCall(u"Ostrand::MessageBusClient::dispatch",
                    [&]() -> ModuleStatus { return slot.handler(message); });
    };
    // The lock is held for the whole delivery. A handler reached from here that subscribes or
    // unsubscribes on this client would lock this std::mutex again on the same thread.
    std::lock_guard<std::mutex> lock(subscriptionLock_);
    // Aliases are visited in the unordered_map's order, which is unspecified; only the
    // exact-before-pattern order within one alias is fixed.
    for (const auto& [alias, entry] : subscriptions_) {
        for (const auto& s : entry.exact) {
            if (s.name == message->getName()) {
                deliver(*s.slot);
            }
        }
        for (const auto& s : entry.patterns) {
            // The pattern must match the whole name, not just a substring of it.
            if (s.regex.matchesWholeName(message->getName())) {
                deliver(*s.slot);
            }
        }
    }
    return MODULE_STATUS_SUCCESS;
}

}  // namespace Ostrand
