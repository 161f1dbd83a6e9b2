// Doubles shared by the sequencer's unit tests: request services over a fake clock, a queue
// that collects what is put back, and a scripted web request.
#pragma once

#include <memory>
#include <vector>

#include "foundation/time/testing/FakeClock.h"
#include "modules/sequencer/request/CMsgRequest.h"

namespace sequencertest {

class CollectingQueue : public IMsgRequestQueue {
public:
    void Enqueue(RequestPtr request) override { requests.push_back(std::move(request)); }
    std::vector<RequestPtr> requests;
};

struct Services {
    std::shared_ptr<Ambertide::testing::FakeClock> clock =
        std::make_shared<Ambertide::testing::FakeClock>();
    CollectingQueue queue;
    std::shared_ptr<RequestServices> services = [this] {
        auto made = std::make_shared<RequestServices>();
        made->clock = clock;
        made->queue = &queue;
        return made;
    }();
};

// A request made directly (not through the builder) with a command line.
inline std::unique_ptr<CMsgRequest> MakeRequest(const std::shared_ptr<RequestServices>& services,
                                                const std::u16string& line = u"/application_id:a") {
    auto request = std::make_unique<CMsgRequest>(services);
    request->messagingParams().ParseCmdLine(line);
    return request;
}

}  // namespace sequencertest
