// Who sent a bus message, as the bus stamped it, and the one rule by which the system's modules
// judge an unsolicited message's sender.
//
// The bus, not the sender, writes the originator fields of every delivered message from the
// daemon's record of the sending connection: originatorAddress holds the connection's unique
// bus name, originatorExtra holds {uid, pid, 0} as little-endian 32-bit numbers and sessionId
// the sender's login session. Replies need no such check: the bus settles a request only with a
// reply from uid 0 or the requester's own uid, so a forged one never arrives.
#pragma once

#include <optional>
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

// True when the bus stamped the originator: every message it delivers names its sender's
// process. A message without that never passed the bus's stamping (it was built in this
// process, or handed on without its header), so its all-zero fields mean nothing.
bool isStamped(const MessageOriginator& originator);

// A trusted originator runs as root (uid 0) or as the same user as this process
// (`ownUid`), so it could act as this process anyway.
bool isTrustedOriginator(const MessageOriginator& originator, DWORD ownUid);

// One process as the bus stamps it: its pid and the uid it runs as.
struct ExpectedSender {
    DWORD pid = 0;
    DWORD uid = 0;
};

// Whom a handler accepts an unsolicited message from, besides what every rule requires.
struct OriginatorRule {
    // Only this very process (a message it sent itself over the bus), not its user's others.
    bool thisProcessOnly = false;
    // Only this pid running as this uid (a program this process started and waits for), nobody
    // else, root and this process's user included; pid 0 accepts nobody.
    std::optional<ExpectedSender> onlySender;
    // Also a sender of any user in this login session; 0 and 0xFFFFFFFF (no session) add none.
    DWORD alsoSession = 0;
};

// The one acceptance rule of the system's modules for an unsolicited message. A message without
// the bus's stamp is foreign: refused whatever the rule. A stamped one is accepted under the
// rule from this process only, or from the one expected sender only; else from a trusted
// originator (root or this process's user), or also from a sender in the given session.
bool acceptOriginator(const Message& message, const OriginatorRule& rule = {});
// The same rule over an originator read before (a message held until its sender was known).
bool acceptOriginator(const MessageOriginator& sender, const OriginatorRule& rule);

// acceptOriginator with the default rule.
bool isTrustedOriginator(const Message& message);

// acceptOriginator's opposite, logged: "Refused <name> from uid U pid P" at level 4 under
// `function` when the message is refused; true then.
bool refuseOriginator(LPCWSTR function, const Message& message, const OriginatorRule& rule = {});

}  // namespace Ostrand
