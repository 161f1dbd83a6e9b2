// How a bus client answers a request: the reply goes to the requester (reply flag, addressee,
// in-reply-to id), then the same message is published again as an ordinary "non-reply copy"
// for subscribers of its name. The library leaves this to its clients; the tests and the
// benchmark answer requests the way the system's client does.
#pragma once

#include <cstring>

#include "Tidewire.h"
#include "core/Stamp.h"

namespace tidewire {

inline TidewireMessageHeader ReplyHeaderFor(const TidewireMessageHeader& request) {
    TidewireMessageHeader reply = HeaderTemplate();
    SetFlag(reply, TIDEWIRE_FLAG_REPLY, true);
    std::memcpy(reply.addresseeAddress, request.originatorAddress, sizeof(reply.addresseeAddress));
    std::memcpy(reply.addresseeExtra, request.originatorExtra, sizeof(reply.addresseeExtra));
    reply.inReplyToId = request.messageId;
    return reply;
}

inline uint32_t PublishReplyAndCopy(const TidewireFunctionTable* table, TidewireHandle bus,
                                    const TidewireMessageHeader& request, const char16_t* name,
                                    const char16_t* sender, const char16_t* payload) {
    TidewireMessageHeader reply = ReplyHeaderFor(request);
    SetFlag(reply, TIDEWIRE_FLAG_NON_REPLY_COPY, true);
    const uint32_t status = table->publish(bus, &reply, name, sender, payload);
    if (status != TIDEWIRE_STATUS_SUCCESS) {
        return status;
    }
    SetFlag(reply, TIDEWIRE_FLAG_REPLY, false);
    reply.inReplyToId = 0;
    return table->publish(bus, &reply, name, sender, payload);
}

}  // namespace tidewire
