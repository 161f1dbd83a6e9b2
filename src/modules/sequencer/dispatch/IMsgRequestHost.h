// The sequencer's request host: the one slot through which the dispatch thread hands a show
// request to the sequencer thread, which executes it and completes, reschedules, drops or
// aborts it there.
#pragma once

#include <string>

#include "modules/sequencer/request/IMsgRequest.h"

namespace Messaging {

class IMsgRequestHost {
public:
    virtual ~IMsgRequestHost() = default;
    // Destroys the held request (no report); the slot is emptied.
    virtual void completeRequest() = 0;
    // Takes the request and wakes the sequencer: true, and `request` is left empty. False when
    // the host cannot take it now (it holds one already) or none is given: the caller keeps it.
    virtual bool SetRequest(RequestPtr& request) = 0;
    // Waits once for a request or a wake.
    virtual void waitForRequest() = 0;
    // Wakes the waiting sequencer without a request.
    virtual void wake() = 0;
    // The held request is aborted (reported and destroyed); the slot is emptied.
    virtual void onAbortRequest() = 0;
    // The held request is dropped with the text (reported and destroyed); the slot is emptied.
    virtual void onPublishFailed(const std::u16string& text) = 0;
    // The held request, or none.
    virtual IMsgRequest* getRequest() = 0;
    // The held request goes back into the dispatch queue, due after its delay.
    virtual void RescheduleRequest() = 0;
};

}  // namespace Messaging
