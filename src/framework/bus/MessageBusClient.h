// A module's connection to the message bus, over a bus shim. It keeps the module's
// subscriptions under caller-chosen aliases, turns each request into a numbered pending reply
// that the bus's reply callback settles, publishes every reply a second time as an ordinary
// message (the "non-reply copy") and delivers direct messages to its own subscriptions.
//
// Threads: handlers of messages from the bus run on the bus's threads, concurrently and without
// the subscription lock, so a handler may subscribe, or unsubscribe even its own alias. Direct
// messages (dispatch) run their handlers under the subscription lock. The subscription lock and
// the pending-reply lock are never held together, and neither is held while the bus waits for
// handlers.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/time/Clock.h"
#include "framework/bus/MessageBus.h"
#include "framework/bus/NamePattern.h"
#include "framework/bus/ProcessSessionQuery.h"

namespace Ostrand {

class MessageBusClient : public MessageBus {
public:
    // Binds the bus library itself (MessageBusLib) and uses it as the shim; throws
    // ModuleException when the library cannot be found, loaded or opened.
    MessageBusClient();
    // Uses an already bound shim (the bus binding's, the host's handle and table, or a fake).
    // Learns the process's session from the query (a default one when none is given); the
    // clock times replies (the unbiased interrupt time when none is given). Throws
    // ModuleException for a null shim.
    explicit MessageBusClient(std::shared_ptr<MessageBusShim> shim,
                              std::shared_ptr<ProcessSessionQuery> processApi = nullptr,
                              std::shared_ptr<Ambertide::Clock> clock = nullptr);
    // Unsubscribes everything and releases the reply callback at the bus; replies still
    // pending end as "no reply".
    ~MessageBusClient() override;

    // A new client bound by the default constructor; empty (after logging why) when the bus
    // library cannot be bound. Never throws.
    static std::unique_ptr<MessageBusClient> getInstance() noexcept;

    MessageBusClient(const MessageBusClient&) = delete;
    MessageBusClient& operator=(const MessageBusClient&) = delete;

    ModuleStatus publish(const std::shared_ptr<Message>& message) override;
    ModuleStatus publishAsActiveSession(const std::shared_ptr<Message>& message) override;
    ModuleStatus request(const std::shared_ptr<Message>& message, const ReplyHandler& handler,
                         ULONGLONG timeoutMs) override;
    ModuleStatus request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                         ULONGLONG timeoutMs) override;
    ModuleStatus requestAsActiveSession(const std::shared_ptr<Message>& message,
                                        const ReplyHandler& handler, ULONGLONG timeoutMs) override;
    ModuleStatus requestAsActiveSession(const std::shared_ptr<Message>& message,
                                        std::shared_ptr<Reply>& reply,
                                        ULONGLONG timeoutMs) override;
    ModuleStatus subscribe(const std::u16string& name, const std::u16string& alias,
                           const MessageHandler& handler) override;
    ModuleStatus subscribe(const std::u16string& name, const MessageHandler& handler) override;
    ModuleStatus subscribeSession(const std::u16string& name, const std::u16string& alias,
                                  const MessageHandler& handler) override;
    ModuleStatus subscribeSession(const std::u16string& name,
                                  const MessageHandler& handler) override;
    ModuleStatus subscribeFilter(const std::u16string& pattern, const std::u16string& alias,
                                 const MessageHandler& handler) override;
    ModuleStatus subscribeFilter(const std::u16string& pattern,
                                 const MessageHandler& handler) override;
    ModuleStatus subscribeFilterSession(const std::u16string& pattern, const std::u16string& alias,
                                        const MessageHandler& handler) override;
    ModuleStatus subscribeFilterSession(const std::u16string& pattern,
                                        const MessageHandler& handler) override;
    ModuleStatus unsubscribe(const std::u16string& alias) override;
    ModuleStatus subscribeFromUser(const std::u16string& name, const std::u16string& alias,
                                   DWORD uid, const MessageHandler& handler) override;

    // Publishes once, or twice for a reply that still owes its non-reply copy.
    ModuleStatus internalPublish(const std::shared_ptr<Message>& message, bool activeSession);
    // Exactly one of `reply` and `handler` is given.
    ModuleStatus internalRequest(const std::shared_ptr<Message>& message,
                                 std::shared_ptr<Reply>* reply, const ReplyHandler* handler,
                                 ULONGLONG timeoutMs, bool activeSession);
    // Settles the pending request `replyIndex` (the bus's reply callback, on a bus thread).
    ModuleStatus replyCallback(ULONGLONG replyIndex, const std::shared_ptr<Message>& message,
                               DWORD status);
    // Delivers a direct message to this client's subscriptions: per alias, the exact-name
    // handlers first, then the pattern handlers. Returns 0.
    ModuleStatus dispatch(const std::shared_ptr<Message>& message);

    // The session of this process; 0 when unknown (session subscriptions then do not filter).
    DWORD getSessionId() const { return sessionId_; }

private:
    struct ExactSubscription {
        DWORD id;
        std::u16string name;
        std::shared_ptr<HandlerSlot> slot;
    };
    struct PatternSubscription {
        DWORD id;
        std::u16string pattern;
        NamePattern regex;
        std::shared_ptr<HandlerSlot> slot;
    };
    struct AliasEntry {
        std::vector<ExactSubscription> exact;
        std::vector<PatternSubscription> patterns;
    };
    struct PendingEntry {
        std::promise<std::shared_ptr<Message>> promise;
        std::function<void()> completion;  // handler variant: calls the reply handler
    };

    // fromUid: through the shim's subscription from that user's new connections.
    ModuleStatus addExact(const std::u16string& name, const std::u16string& alias,
                          MessageHandler handler, std::optional<DWORD> fromUid = std::nullopt);
    ModuleStatus addPattern(const std::u16string& pattern, const std::u16string& alias,
                            MessageHandler handler);
    MessageHandler sessionFiltered(const MessageHandler& handler) const;
    void unsubscribeAll(AliasEntry& entry);

    std::shared_ptr<MessageBusShim> shim_;
    std::shared_ptr<ProcessSessionQuery> processApi_;
    std::shared_ptr<Ambertide::Clock> clock_;
    std::mutex subscriptionLock_;
    std::unordered_map<std::u16string, AliasEntry> subscriptions_;
    ULONGLONG nextReplyIndex_ = 0;
    ReplyTarget replyTarget_;
    std::mutex pendingLock_;
    std::unordered_map<ULONGLONG, PendingEntry> pendingReplies_;
    DWORD sessionId_ = 0;
};

}  // namespace Ostrand
