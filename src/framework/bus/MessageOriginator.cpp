/*
 * Reads who sent a message from its header and decides whether a rule accepts that sender.
 */
#include "framework/bus/MessageOriginator.h"

#include <cstring>

#include <processthreadsapi.h>
#include <zelidentity.h>

#include "diagnostics/ETWLogging.h"

namespace Ostrand {

MessageOriginator readMessageOriginator(const MessageHeader& header) {
    MessageOriginator originator;
    const auto* name = reinterpret_cast<const char*>(header.originatorAddress);
    // The bus name fills up to 24 bytes; strnlen stops at the first NUL, or at the field's end
    // when there is none.
    originator.busName.assign(name, strnlen(name, sizeof header.originatorAddress));
    DWORD extra[3] = {};
    static_assert(sizeof extra == sizeof header.originatorExtra);
    // The 12 extra bytes are read as three DWORDs: uid, then pid; the third is not used.
    std::memcpy(extra, header.originatorExtra, sizeof extra);
    originator.uid = extra[0];
    originator.pid = extra[1];
    originator.sessionId = header.sessionId;
    return originator;
}

bool isStamped(const MessageOriginator& originator) {
    return originator.pid != 0;
}

bool isTrustedOriginator(const MessageOriginator& originator, DWORD ownUid) {
    return ZelIsTrustedUser(originator.uid, ownUid);
}

bool acceptOriginator(const Message& message, const OriginatorRule& rule) {
    return acceptOriginator(readMessageOriginator(message.getHeader()), rule);
}

bool acceptOriginator(const MessageOriginator& sender, const OriginatorRule& rule) {
    // A sender with pid 0 is refused under every rule. The rules are tried in order, and the first
    // one set decides alone: thisProcessOnly, then onlySender, then the user check with the
    // session fallback.
    if (!isStamped(sender)) {
        return false;
    }
    if (rule.thisProcessOnly) {
        return sender.pid == GetCurrentProcessId();
    }
    if (rule.onlySender) {
        return sender.pid == rule.onlySender->pid && sender.uid == rule.onlySender->uid;
    }
    if (isTrustedOriginator(sender, ZelGetCurrentUserId())) {
        return true;
    }
    // Reached only when ZelIsTrustedUser returns false; alsoSession values 0 and 0xFFFFFFFF never
    // match.
    return rule.alsoSession != 0 && rule.alsoSession != 0xFFFFFFFF &&
           sender.sessionId == rule.alsoSession;
}

bool isTrustedOriginator(const Message& message) {
    return acceptOriginator(message);
}

bool refuseOriginator(LPCWSTR function, const Message& message, const OriginatorRule& rule) {
    // Returns true when the sender is refused, after logging the sender's uid and pid.
    if (acceptOriginator(message, rule)) {
        return false;
    }
    const MessageOriginator sender = readMessageOriginator(message.getHeader());
    ZEL_LOG(ETWLogging::LevelError, function, u"Refused %s from uid %lu pid %lu", message.getName(),
            sender.uid, sender.pid);
    return true;
}

}  // namespace Ostrand
