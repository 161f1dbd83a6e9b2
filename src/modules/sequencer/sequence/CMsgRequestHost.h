// The one-request mailbox between the dispatch thread and the sequencer thread. The slot is
// guarded by the host lock; the sequencer waits on it until a request is set or it is woken
// to stop. A held request is never replaced: a second hand-over is refused and stays with the
// dispatch thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "modules/sequencer/dispatch/IMsgRequestHost.h"

namespace Messaging {

class CMsgRequestHost : public IMsgRequestHost {
public:
    CMsgRequestHost() = default;
    ~CMsgRequestHost() override;
    CMsgRequestHost(const CMsgRequestHost&) = delete;
    CMsgRequestHost& operator=(const CMsgRequestHost&) = delete;

    void completeRequest() override;
    bool SetRequest(RequestPtr& request) override;
    // Returns once the slot holds a request or wake was called (before or during the wait).
    void waitForRequest() override;
    // Ends the current wait and every later one: the sequencer is asked to stop.
    void wake() override;
    void onAbortRequest() override;
    void onPublishFailed(const std::u16string& text) override;
    IMsgRequest* getRequest() override;
    void RescheduleRequest() override;

private:
    // Empties the slot and hands the request to `dispose`, under the host lock.
    template <typename Fn>
    bool TakeAndDispose(Fn&& dispose);

    std::mutex lock_;
    RequestPtr request_;
    std::condition_variable changed_;
    bool woken_ = false;
};

}  // namespace Messaging
