// An in-process stand-in for the bus library's function table, for tests of the shim and the
// client. It records every call, answers with scripted statuses, and lets a test deliver
// messages to the subscriptions (exact names match the whole name, filters match the whole
// name against their pattern) and settle requests through the reply callback, from any thread.
// Like the real bus, `unsubscribe` returns only when no other thread is still delivering to
// that subscription, and after `releaseReplyCallback` replies are no longer delivered.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/bus/MessageBusFunctions.h"
#include "framework/bus/NamePattern.h"

namespace Ostrand::testing {

// One instance is both the table's owner and the bus handle, since handle() returns this and the
// static entries recover it with Of. All state sits behind lock_, and deliver, deliverTo and reply
// run callbacks with the lock released, so handlers can call back into the bus.
class FakeMessageBus {
public:
    // The values follow the order of the entries in the function table the constructor builds.
    enum Entry {
        Open = 0,
        Close = 1,
        Publish = 2,
        Request = 3,
        Subscribe = 4,
        SubscribeFilter = 5,
        Unsubscribe = 6,
        ReleaseReplyCallback = 7,
        PublishAsActiveSession = 8,
        RequestAsActiveSession = 9,
    };

    // One recorded call; fields its entry does not use keep their defaults, e.g. a Close call sets
    // only entry and handle.
    struct Call {
        Call() = default;
        explicit Call(Entry e, MessageBusHandle h = nullptr) : entry(e), handle(h) {}

        Entry entry = Open;
        MessageBusHandle handle = nullptr;
        // Set only by the publish and request entries, which copy the caller's header.
        std::optional<MessageHeader> header;
        std::u16string name, sender, payload;  // name also holds a subscription's text
        ULONGLONG replyIndex = 0;
        void* context = nullptr;  // reply or handler context
        MessageBusReplyCallback replyCallback = nullptr;
        MessageBusMessageCallback messageCallback = nullptr;
        ULONGLONG timeout = 0;
        DWORD subscriptionId = 0;
    };

    // The template entries are instantiated per Entry value, so each publish or request variant
    // records which one ran, and SubscribeFn<SubscribeFilter> also builds a pattern.
    FakeMessageBus() {
        table_ = MessageBusFunctions{&OpenFn,
                                     &CloseFn,
                                     &PublishFn<Publish>,
                                     &RequestFn<Request>,
                                     &SubscribeFn<Subscribe>,
                                     &SubscribeFn<SubscribeFilter>,
                                     &UnsubscribeFn,
                                     &ReleaseFn,
                                     &PublishFn<PublishAsActiveSession>,
                                     &RequestFn<RequestAsActiveSession>};
    }
    // Copying is refused because the handles given out are this object's address.
    FakeMessageBus(const FakeMessageBus&) = delete;
    FakeMessageBus& operator=(const FakeMessageBus&) = delete;

    const MessageBusFunctions* functions() const { return &table_; }
    // The handle is this object's address, which is what Of casts back.
    MessageBusHandle handle() { return this; }

    // Scripted results: each call takes the next status, 0 once the queue is empty.
    void queuePublishStatus(DWORD status) {
        locked([&] { publishStatuses_.push_back(status); });
    }
    void queueRequestStatus(DWORD status) {
        locked([&] { requestStatuses_.push_back(status); });
    }
    void refuseSubscriptions(bool refuse) {
        // A refused subscription returns id 0, but it is still recorded among the calls.
        locked([&] { refuseSubscriptions_ = refuse; });
    }
    // Accepts the next `accepted` subscriptions and refuses every later one.
    void refuseSubscriptionsAfter(size_t accepted) {
        // E.g. after refuseSubscriptionsAfter(2), three subscribes return ids n, n+1 and 0;
        // refuseSubscriptions is checked first and wins over this count.
        locked([&] { acceptedSubscriptions_ = accepted; });
    }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(lock_);
        // Returns a copy, so the caller can read it while other threads keep calling the bus.
        return calls_;
    }
    std::vector<Call> callsTo(Entry entry) const {
        std::vector<Call> out;
        // Filters one snapshot taken under the lock, so the result reflects a single moment.
        for (auto& c : calls()) {
            if (c.entry == entry) {
                out.push_back(c);
            }
        }
        return out;
    }
    size_t subscriptionCount() const {
        std::lock_guard<std::mutex> lock(lock_);
        return subscriptions_.size();
    }
    // Ids of the live subscriptions, in the order they were made.
    std::vector<DWORD> subscriptionIds() const {
        std::lock_guard<std::mutex> lock(lock_);
        std::vector<DWORD> ids;
        // Ids only increase, so the map's key order is creation order.
        for (auto& [id, s] : subscriptions_) {
            ids.push_back(id);
        }
        return ids;
    }

    // Delivers a message to every matching live subscription; returns the handlers' statuses.
    std::vector<DWORD> deliver(const std::u16string& name, const std::u16string& sender = u"peer",
                               const std::u16string& payload = u"",
                               const MessageHeader* header = nullptr) {
        // Matching ids are collected under the lock and delivered after it is released, so
        // handlers can subscribe, unsubscribe or publish on this bus without deadlock.
        std::vector<DWORD> targets;
        {
            std::lock_guard<std::mutex> lock(lock_);
            for (auto& [id, s] : subscriptions_) {
                if (s.pattern ? s.pattern->matchesWholeName(name) : s.text == name) {
                    targets.push_back(id);
                }
            }
        }
        std::vector<DWORD> statuses;
        for (DWORD id : targets) {
            // A subscription removed between matching and delivery is skipped and adds no status.
            if (auto status = deliverTo(id, name, sender, payload, header)) {
                statuses.push_back(*status);
            }
        }
        return statuses;
    }

    // Delivers to one subscription; none when it no longer exists.
    std::optional<DWORD> deliverTo(DWORD id, const std::u16string& name,
                                   const std::u16string& sender = u"peer",
                                   const std::u16string& payload = u"",
                                   const MessageHeader* header = nullptr) {
        // The callback runs from this copy, so it still has its context and callback even if
        // unsubscribe erases the entry meanwhile.
        Subscription target;
        {
            std::lock_guard<std::mutex> lock(lock_);
            auto it = subscriptions_.find(id);
            if (it == subscriptions_.end()) {
                return std::nullopt;
            }
            target = it->second;
            // A multiset of (id, thread) counts nested or parallel deliveries to the same
            // subscription separately; UnsubscribeFn waits on it.
            inFlight_.insert({id, std::this_thread::get_id()});
        }
        const MessageHeader stamped =
            header != nullptr ? *header : defaultHeader(name, sender, payload);
        const DWORD status = target.callback(target.context, &stamped, name.c_str(), sender.c_str(),
                                             payload.c_str());
        {
            std::lock_guard<std::mutex> lock(lock_);
            // Erases one matching entry only, leaving other deliveries by this thread or others
            // counted.
            inFlight_.erase(inFlight_.find({id, std::this_thread::get_id()}));
        }
        // Wakes any unsubscribe waiting for this subscription's deliveries to end.
        idle_.notify_all();
        return status;
    }

    // Settles an accepted request through its reply callback; none when that request is unknown,
    // already settled, or the reply callback was released.
    std::optional<DWORD> reply(ULONGLONG replyIndex, DWORD status, const std::u16string& name = u"",
                               const std::u16string& sender = u"",
                               const std::u16string& payload = u"",
                               const MessageHeader* header = nullptr) {
        Call request;
        {
            std::lock_guard<std::mutex> lock(lock_);
            // open_ holds only requests the bus accepted (status 0), so a refused or already
            // settled request is not found.
            auto it = std::find_if(open_.begin(), open_.end(),
                                   [&](const Call& c) { return c.replyIndex == replyIndex; });
            // After releaseReplyCallback nothing can be settled, and the request stays in open_.
            if (it == open_.end() || released_) {
                return std::nullopt;
            }
            request = *it;
            // Erasing before the callback makes each request settle at most once, even when two
            // threads reply to the same index.
            open_.erase(it);
        }
        const MessageHeader stamped =
            header != nullptr ? *header : defaultHeader(name, sender, payload);
        // The result is the reply callback's own return; status is handed to it as the request's
        // outcome.
        return request.replyCallback(request.context, replyIndex, &stamped, name.c_str(),
                                     sender.c_str(), payload.c_str(), status);
    }

    // The handle `open` hands out; null makes `open` fail with `openStatus`.
    inline static FakeMessageBus* openTarget = nullptr;
    // Both are static, so one setting covers every OpenFn call in the process; a nonzero
    // openStatus fails open even when a target is set.
    inline static DWORD openStatus = 0;

private:
    struct Subscription {
        DWORD id = 0;
        std::u16string text;
        void* context = nullptr;
        MessageBusMessageCallback callback = nullptr;
        std::optional<NamePattern> pattern;
    };

    static MessageHeader defaultHeader(const std::u16string& name, const std::u16string& sender,
                                       const std::u16string& payload) {
        // Starts from the shared header template; only totalSize is filled in here.
        MessageHeader h = makeMessageHeaderTemplate();
        h.totalSize = static_cast<DWORD>(2 * (name.size() + sender.size() + payload.size()) + 114);
        return h;
    }

    template <typename Fn>
    void locked(Fn&& fn) {
        std::lock_guard<std::mutex> lock(lock_);
        fn();
    }

    // Valid only for handles given out by handle() or OpenFn, which are FakeMessageBus addresses.
    static FakeMessageBus& Of(MessageBusHandle handle) {
        return *static_cast<FakeMessageBus*>(handle);
    }

    static DWORD NextStatus(std::deque<DWORD>& queue) {
        if (queue.empty()) {
            return 0;
        }
        const DWORD s = queue.front();
        queue.pop_front();
        return s;
    }

    static DWORD OpenFn(MessageBusHandle* handle) {
        if (openTarget == nullptr || openStatus != 0) {
            // With no target and no status set, open fails with a fixed nonzero status instead of
            // handing out a null handle.
            return openStatus != 0 ? openStatus : 0x80000002u;
        }
        // The Open call is recorded on the target bus, so only a successful open appears in its
        // calls().
        openTarget->locked([&] { openTarget->calls_.push_back(Call(Open)); });
        *handle = openTarget;
        return 0;
    }

    static DWORD CloseFn(MessageBusHandle handle) {
        Of(handle).locked([&] { Of(handle).calls_.push_back(Call(Close, handle)); });
        return 0;
    }

    template <Entry E>
    static DWORD PublishFn(MessageBusHandle handle, const MessageHeader* header, LPCWSTR name,
                           LPCWSTR sender, LPCWSTR payload) {
        auto& bus = Of(handle);
        std::lock_guard<std::mutex> lock(bus.lock_);
        Call c{E, handle};
        // The header is copied without a null check, so callers must pass one.
        c.header = *header;
        c.name = name, c.sender = sender, c.payload = payload;
        bus.calls_.push_back(c);
        return NextStatus(bus.publishStatuses_);
    }

    template <Entry E>
    static DWORD RequestFn(MessageBusHandle handle, ULONGLONG replyIndex, void* replyContext,
                           MessageBusReplyCallback callback, const MessageHeader* header,
                           LPCWSTR name, LPCWSTR sender, LPCWSTR payload, ULONGLONG timeout) {
        auto& bus = Of(handle);
        std::lock_guard<std::mutex> lock(bus.lock_);
        Call c{E, handle};
        c.header = *header;
        c.name = name, c.sender = sender, c.payload = payload;
        c.replyIndex = replyIndex, c.context = replyContext, c.replyCallback = callback;
        c.timeout = timeout;
        bus.calls_.push_back(c);
        // Only an accepted request (status 0) goes to open_ and can later be settled by reply; a
        // scripted failure is recorded but never answered.
        const DWORD status = NextStatus(bus.requestStatuses_);
        if (status == 0) {
            bus.open_.push_back(c);
        }
        return status;
    }

    template <Entry E>
    static DWORD SubscribeFn(MessageBusHandle handle, void* context,
                             MessageBusMessageCallback callback, LPCWSTR text) {
        auto& bus = Of(handle);
        std::lock_guard<std::mutex> lock(bus.lock_);
        Call c{E, handle};
        c.name = text, c.context = context, c.messageCallback = callback;
        bus.calls_.push_back(c);
        // 0 is the refusal result, and ids start at 1, so every accepted subscription gets a
        // nonzero id.
        if (bus.refuseSubscriptions_) {
            return 0;
        }
        if (bus.acceptedSubscriptions_) {
            if (*bus.acceptedSubscriptions_ == 0) {
                return 0;
            }
            --*bus.acceptedSubscriptions_;
        }
        Subscription s;
        s.id = bus.nextId_++;
        s.text = text, s.context = context, s.callback = callback;
        if (E == SubscribeFilter) {
            // A filter's text is compiled once into a NamePattern; an exact subscription is
            // compared whole against the name in deliver.
            s.pattern.emplace(s.text);
        }
        bus.subscriptions_[s.id] = s;
        return s.id;
    }

    static DWORD UnsubscribeFn(MessageBusHandle handle, DWORD id) {
        auto& bus = Of(handle);
        std::unique_lock<std::mutex> lock(bus.lock_);
        Call c{Unsubscribe, handle};
        c.subscriptionId = id;
        bus.calls_.push_back(c);
        // The entry is removed before waiting, so no new delivery can start while the earlier ones
        // drain.
        const bool known = bus.subscriptions_.erase(id) != 0;
        // Deliveries on other threads finish first; one on this thread is the caller itself.
        bus.idle_.wait(lock, [&] {
            return std::none_of(bus.inFlight_.begin(), bus.inFlight_.end(), [&](const auto& f) {
                return f.first == id && f.second != std::this_thread::get_id();
            });
        });
        // An unknown or already removed id still records the call, and returns a nonzero failure
        // status.
        return known ? 0 : 0x8000000Au;
    }

    static DWORD ReleaseFn(MessageBusHandle handle, MessageBusReplyCallback callback) {
        auto& bus = Of(handle);
        std::lock_guard<std::mutex> lock(bus.lock_);
        Call c{ReleaseReplyCallback, handle};
        c.replyCallback = callback;
        bus.calls_.push_back(c);
        // The callback argument is only recorded; releasing stops replies to every request,
        // whatever callback it uses.
        bus.released_ = true;
        return 0;
    }

    MessageBusFunctions table_{};
    // mutable so that const readers such as calls() can lock.
    mutable std::mutex lock_;
    // Signalled after each delivery finishes; only UnsubscribeFn waits on it.
    std::condition_variable idle_;
    std::vector<Call> calls_;
    std::deque<DWORD> publishStatuses_;
    std::deque<DWORD> requestStatuses_;
    bool refuseSubscriptions_ = false;
    // Empty means no limit; a value counts down the subscriptions still to accept.
    std::optional<size_t> acceptedSubscriptions_;
    bool released_ = false;
    DWORD nextId_ = 1;
    std::map<DWORD, Subscription> subscriptions_;
    std::multiset<std::pair<DWORD, std::thread::id>> inFlight_;
    std::vector<Call> open_;  // accepted requests not yet settled
};

}  // namespace Ostrand::testing
