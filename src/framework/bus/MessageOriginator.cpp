#include "framework/bus/MessageOriginator.h"

#include <cstring>

#include <zelidentity.h>

namespace Ostrand {

MessageOriginator readMessageOriginator(const MessageHeader& header) {
    MessageOriginator originator;
    const auto* name = reinterpret_cast<const char*>(header.originatorAddress);
    originator.busName.assign(name, strnlen(name, sizeof header.originatorAddress));
    DWORD extra[3] = {};
    static_assert(sizeof extra == sizeof header.originatorExtra);
    std::memcpy(extra, header.originatorExtra, sizeof extra);
    originator.uid = extra[0];
    originator.pid = extra[1];
    originator.sessionId = header.sessionId;
    return originator;
}

bool isTrustedOriginator(const MessageOriginator& originator, DWORD ownUid) {
    return originator.uid == 0 || originator.uid == ownUid;
}

bool isTrustedOriginator(const Message& message) {
    return isTrustedOriginator(readMessageOriginator(message.getHeader()), ZelGetCurrentUserId());
}

}  // namespace Ostrand
