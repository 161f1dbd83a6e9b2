// The C boundary of the bus library: the ten-entry function table that its CreateObject
// returns for PLATFORM_INTERFACE_VERSION, and the two callbacks through which it delivers
// messages and replies. Strings are NUL-terminated UTF-16; headers are 108-byte MessageHeader
// records; results are module status codes.
#pragma once

#include <windows.h>

#include "framework/InterfaceVersion.h"
#include "framework/bus/MessageHeader.h"

extern "C" {

typedef void* MessageBusHandle;

// Delivers a message to the subscription whose handler context the bus was given; returns the
// handler's status.
typedef DWORD (*MessageBusMessageCallback)(void* handlerContext,
                                           const Ostrand::MessageHeader* header, LPCWSTR name,
                                           LPCWSTR sender, LPCWSTR payload);

// Settles a request: status 0 with the reply, MODULE_STATUS_TIMEOUT when the request's timeout
// passed, or another failure (then the strings are not read).
typedef DWORD (*MessageBusReplyCallback)(void* replyContext, ULONGLONG replyIndex,
                                         const Ostrand::MessageHeader* header, LPCWSTR name,
                                         LPCWSTR sender, LPCWSTR payload, DWORD status);

typedef DWORD (*MessageBusOpenFn)(MessageBusHandle* handle);
typedef DWORD (*MessageBusCloseFn)(MessageBusHandle handle);
typedef DWORD (*MessageBusPublishFn)(MessageBusHandle handle, const Ostrand::MessageHeader* header,
                                     LPCWSTR name, LPCWSTR sender, LPCWSTR payload);
typedef DWORD (*MessageBusRequestFn)(MessageBusHandle handle, ULONGLONG replyIndex,
                                     void* replyContext, MessageBusReplyCallback replyCallback,
                                     const Ostrand::MessageHeader* header, LPCWSTR name,
                                     LPCWSTR sender, LPCWSTR payload, ULONGLONG timeoutMs);
// Returns the bus subscription id; 0 means the subscription was refused.
typedef DWORD (*MessageBusSubscribeFn)(MessageBusHandle handle, void* handlerContext,
                                       MessageBusMessageCallback messageCallback, LPCWSTR text);
typedef DWORD (*MessageBusUnsubscribeFn)(MessageBusHandle handle, DWORD subscriptionId);
// The bus library's export beside the table (TidewireSubscribeFromUser): a subscription to the
// messages of `name` sent by connections of `uid` that join the bus after it; its id goes to
// *subscriptionId, and unsubscribe (entry 6) ends it. Returns a status.
typedef DWORD (*MessageBusSubscribeFromUserFn)(MessageBusHandle handle, void* handlerContext,
                                               MessageBusMessageCallback messageCallback,
                                               LPCWSTR name, DWORD uid, DWORD* subscriptionId);
inline constexpr char kMessageBusSubscribeFromUserExport[] = "TidewireSubscribeFromUser";
typedef DWORD (*MessageBusReleaseReplyCallbackFn)(MessageBusHandle handle,
                                                  MessageBusReplyCallback replyCallback);

}  // extern "C"

namespace Ostrand {

struct MessageBusFunctions {
    MessageBusOpenFn open;                                  // 0
    MessageBusCloseFn close;                                // 1
    MessageBusPublishFn publish;                            // 2
    MessageBusRequestFn request;                            // 3
    MessageBusSubscribeFn subscribe;                        // 4
    MessageBusSubscribeFn subscribeFilter;                  // 5: the whole name against a pattern
    MessageBusUnsubscribeFn unsubscribe;                    // 6
    MessageBusReleaseReplyCallbackFn releaseReplyCallback;  // 7
    MessageBusPublishFn publishAsActiveSession;             // 8
    MessageBusRequestFn requestAsActiveSession;             // 9
};

static_assert(sizeof(MessageBusFunctions) == 10 * sizeof(void*));

}  // namespace Ostrand
