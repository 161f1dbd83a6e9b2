// Turns the payload of a "zel.message.show" request into a show request, or refuses it. Every
// refusal is reported as an exception (log and telemetry) naming what was wrong.
#pragma once

#include <memory>
#include <string>

#include "modules/sequencer/request/CMsgRequest.h"

class CMsgRequestBuilder {
public:
    explicit CMsgRequestBuilder(std::shared_ptr<const RequestServices> services);

    // A new request the caller holds, or none when the payload is refused.
    RequestPtr PrepareRequest(const std::u16string& payload) const;

private:
    std::shared_ptr<const RequestServices> services_;
};
