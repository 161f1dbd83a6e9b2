// Who sent a bus message, as the bus stamped it, and the one rule by which the system's modules
// judge an unsolicited message's sender.
//
// The bus, not the sender, writes the originator fields of every delivered message from the
// daemon's record of the sending connection: originatorAddress holds the connection's unique
// bus name, originatorExtra holds {uid, pid, 0} as little-endian 32-bit numbers and sessionId
// the sender's login session. Replies need no such check: the bus settles a request only with a
// reply from uid 0 or the requester's own uid, so a forged one never arrives.
#pragma once

#include <string>

#include <windows.h>

#include "framework/bus/Message.h"

namespace Ostrand {

struct MessageOriginator {
    std::string busName;  // the sender connection's unique name (":1.N"); ASCII
    DWORD uid = 0;
    DWORD pid = 0;
    DWORD sessionId = 0;  // 0: no user session
};

// The stamped originator of a message that came from the bus (a message this process built
// and never sent reads as all zeros, uid 0 included: judge only delivered messages).
MessageOriginator readMessageOriginator(const MessageHeader& header);

// A trusted originator runs as root (uid 0) or as the same user as this process
// (`ownUid`), so it could act as this process anyway.
bool isTrustedOriginator(const MessageOriginator& originator, DWORD ownUid);

// The same rule against the effective uid of this process.
bool isTrustedOriginator(const Message& message);

}  // namespace Ostrand
