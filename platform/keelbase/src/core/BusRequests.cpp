// Request/reply matching: pending requests, the replies that settle them, their timeouts, and
// running each request's one reply callback.
#include <algorithm>

#include "core/Bus.h"
#include "core/BusRunning.h"
#include "core/Log.h"

namespace tidewire {

namespace {

// Timeouts beyond this are treated as "practically never".
constexpr uint64_t kMaxTimeoutMs = uint64_t(100) * 365 * 24 * 3600 * 1000;

}  // namespace

uint32_t Bus::Request(uint64_t replyIndex, void* context, TidewireReplyCallback callback,
                      const TidewireMessageHeader* header, const char16_t* name,
                      const char16_t* sender, const char16_t* payload, uint64_t timeoutMs,
                      bool activeSession) {
    if (callback == nullptr) {
        Log(LogLevel::Warning, "a request without a reply callback was refused");
        return TIDEWIRE_STATUS_INVALID_PARAMETER;
    }
    ForgetServedCopy();
    TidewireMessageHeader copy = ReadHeader(header);
    SetFlag(copy, TIDEWIRE_FLAG_REPLY_REQUESTED, true);
    SetFlag(copy, TIDEWIRE_FLAG_REPLY, false);
    // The serial, and so the message id, is chosen before sending, so the pending entry is in
    // place before any reply can arrive.
    const uint32_t serial = NextSerial();
    const uint64_t messageId = serial;  // the pending key (see pending_)
    // Checked before the request is pending, so a refused request is refused in any case (a
    // short timeout could otherwise settle it first, and the refusal would read as success).
    Outgoing outgoing;
    uint32_t status = Prepare(copy, name, sender, payload, activeSession, serial, outgoing);
    if (status != TIDEWIRE_STATUS_SUCCESS) {
        return status;
    }
    {
        std::lock_guard lock(mutex_);
        if (closing_) {
            return TIDEWIRE_STATUS_INVALID_HANDLE;
        }
        if (Lost()) {
            Log(LogLevel::Error, "a request was refused: this handle has lost the bus (%s)",
                LostReason().c_str());
            return TIDEWIRE_STATUS_UNSUCCESSFUL;
        }
        const auto deadline =
            Clock::now() + std::chrono::milliseconds(std::min<uint64_t>(timeoutMs, kMaxTimeoutMs));
        Pending entry{replyIndex, context, callback, deadlines_.emplace(deadline, messageId)};
        pending_[messageId] = entry;
        // The timer wakes at the time it chose anyway; only an earlier deadline needs it now.
        if (deadline < timerSleepsUntil_) {
            timerSleepsUntil_ = deadline;
            timerWake_.notify_one();
        }
    }
    status = Transmit(outgoing);
    if (status != TIDEWIRE_STATUS_SUCCESS) {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(messageId);
        if (it == pending_.end()) {
            // The lost connection (or the timeout) already ended it: its one callback is queued
            // and tells.
            return TIDEWIRE_STATUS_SUCCESS;
        }
        deadlines_.erase(it->second.deadline);
        pending_.erase(it);
    }
    return status;
}

uint32_t Bus::ReleaseReplyCallback(TidewireReplyCallback callback) {
    std::unique_lock lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.callback == callback) {
            deadlines_.erase(it->second.deadline);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& run : queuedReplies_) {
        if (run->request.callback == callback) {
            run->cancelled = true;
        }
    }
    const int& running = runningReplies_[callback];  // map nodes stay put
    WaitUntilIdle(lock, Key(callback), running);
    if (running == 0 && finishWaiters_ == 0) {
        runningReplies_.erase(callback);
    }
    return TIDEWIRE_STATUS_SUCCESS;
}

void Bus::SettleLocked(std::unordered_map<uint64_t, Pending>::iterator it, uint32_t status,
                       std::shared_ptr<const Delivered> message, Link link) {
    auto run = std::make_shared<ReplyRun>();
    run->request = it->second;
    run->status = status;
    run->message = std::move(message);
    deadlines_.erase(it->second.deadline);
    pending_.erase(it);
    queuedReplies_.push_back(run);
    if (!Workers(link).Post([this, run] { RunReply(run); })) {
        queuedReplies_.pop_back();
        Log(LogLevel::Warning, "a reply callback was dropped: the handle is closing");
    }
}

void Bus::RunReply(const std::shared_ptr<ReplyRun>& run) {
    const TidewireReplyCallback callback = run->request.callback;
    {
        std::lock_guard lock(mutex_);
        queuedReplies_.erase(std::remove(queuedReplies_.begin(), queuedReplies_.end(), run),
                             queuedReplies_.end());
        if (run->cancelled) {
            return;
        }
        ++runningReplies_[callback];
    }
    {
        RunningScope scope(Key(callback));
        static const Delivered kEmpty{HeaderTemplate(), {}, {}, {}};
        const Delivered& message = run->message ? *run->message : kEmpty;
        try {
            callback(run->request.context, run->request.replyIndex, &message.header,
                     message.name.c_str(), message.sender.c_str(), message.payload.c_str(),
                     run->status);
        } catch (...) {
            Log(LogLevel::Error, "a reply callback threw; ignored");
        }
    }
    std::lock_guard lock(mutex_);
    if (--runningReplies_[callback] == 0 && finishWaiters_ == 0) {
        runningReplies_.erase(callback);
    }
    NotifyFinishedLocked();
}

void Bus::OnLinkLost(BusLink& link, const char* reason) {
    size_t failed = 0;
    {
        // Marked under the lock, so exactly one link's loss finds the handle not lost before.
        std::unique_lock lock(mutex_);
        const bool wasLost = Lost();
        if (!link.MarkLost(reason) || wasLost) {
            return;
        }
        // Any link lost is the bus lost: the handle does not go on hearing half of root's
        // messages, nor gives rules to a connection that is gone.
        failed = pending_.size();
        while (!pending_.empty()) {
            SettleLocked(pending_.begin(), TIDEWIRE_STATUS_UNSUCCESSFUL, nullptr);
        }
    }
    Log(LogLevel::Error,
        "%s: this handle has lost the bus; %zu pending requests fail, and it subscribes, "
        "publishes and asks nothing more",
        reason, failed);
    if (!closing_) {
        ReportHandleLost(reason);
    }
}

void Bus::TimerLoop() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
        if (deadlines_.empty()) {
            timerSleepsUntil_ = Clock::time_point::max();
            timerWake_.wait(lock);
            continue;
        }
        const auto next = deadlines_.begin()->first;
        if (Clock::now() < next) {
            timerSleepsUntil_ = next;
            timerWake_.wait_until(lock, next);
            continue;
        }
        auto it = pending_.find(deadlines_.begin()->second);
        if (it != pending_.end()) {
            SettleLocked(it, TIDEWIRE_STATUS_TIMEOUT, nullptr);
        } else {
            deadlines_.erase(deadlines_.begin());
        }
    }
}

}  // namespace tidewire
