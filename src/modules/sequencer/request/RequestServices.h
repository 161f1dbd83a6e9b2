// What show requests reach outside themselves: the clock their times come from, the queue that
// reschedule and requeue put them back into, and the factory of the web request that executes
// them. One set is shared by the requests of a module (and replaced by tests).
#pragma once

#include <functional>
#include <memory>

#include "foundation/time/Clock.h"

class IMsgRequest;
class IMsgRequestQueue;

namespace Messaging {

// The web request that fetches a show request's message and publishes it.
class IZelWebRequest {
public:
    virtual ~IZelWebRequest() = default;
    // Fetches the message; its result is not used.
    virtual uint32_t Execute() = 0;
    // Hands the message on; 0 done, anything else as the sequencer reads it.
    virtual uint32_t Publish() = 0;
};

}  // namespace Messaging

struct RequestServices {
    std::shared_ptr<Ambertide::Clock> clock = Ambertide::SystemClock();
    // Where reschedule and requeue go; none: the request is dropped instead, with a report.
    IMsgRequestQueue* queue = nullptr;
    // Makes the web request of a show request; unset or empty: execute fails with 6.
    std::function<std::unique_ptr<Messaging::IZelWebRequest>(IMsgRequest&)> createWebRequest;
};
