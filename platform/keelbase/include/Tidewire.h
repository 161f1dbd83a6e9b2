// Tidewire: the module-host platform's message bus library.
//
// A process binds the library by calling CreateObject(TIDEWIRE_INTERFACE_VERSION), which returns
// a static table of ten C functions (TidewireFunctionTable). Messages travel over D-Bus through
// the private dbus-daemon of the current machine root (started by keelbase's start-bus script;
// its address is read from "$ZEL_MACHINE_ROOT/bus/address").
//
// What the bus guarantees to its users:
// - The bus stamps every delivered message's originator (originatorAddress, originatorExtra),
//   message id and session id itself. A receiver's library takes them from the D-Bus daemon's
//   record of the sending connection (its unforgeable unique name, and the uid and pid the daemon
//   read from the socket's peer credentials), never from the header the sender handed in.
//   originatorAddress holds the sender connection's unique bus name (NUL-padded);
//   originatorExtra holds {uid, pid, 0} as three little-endian u32; messageId is the connection
//   number of the unique name (":1.N" → N) in the high 32 bits and the D-Bus serial of the
//   message in the low 32 bits, so it is unique on the bus while the daemon runs.
// - A sender may leave the bus before a receiver has read its message (publish, then exit). Every
//   handle therefore has the machine's credentials registry (tidewire-registry, which start-bus
//   runs beside the daemon as the bus's owner) record its connection when it opens: the registry
//   asks the daemon for the credentials of the calling connection and reads its session while
//   the process waits for the answer, and keeps the record for 15 minutes after the connection
//   has left. Receivers take the stamps from that record (from the daemon for a connection the
//   registry does not know), so such a message arrives with its true stamps. Nothing in a record
//   comes from the sender. A root process asks for it over the machine's root bus, where the
//   registry answers too, so the answer never queues behind what other users send the process. A
//   bus started without the registry still works, but drops a message whose sender left before a
//   receiver first looked it up.
// - The session id is the sender's login session: the systemd-logind session of the sending
//   process when its id is a decimal number from 1 to 0x3FFFFFFF ("3" → 3); a session with
//   another id ("c1") maps to a stable number with the top bit set; a process outside any login
//   session, or a machine without logind, gets 0, which the system reads as "no user session".
//   The mapping is the machine's one (zelsession.h): ProcessIdToSessionId gives the same number.
// - publishAsActiveSession / requestAsActiveSession are allowed only to root (euid 0; otherwise
//   they return TIDEWIRE_STATUS_UNAUTHORIZED, and receivers drop such a message from any other
//   uid). Those messages are stamped with the active session of seat0 (0 without logind).
// - request sets the reply-requested flag and calls the reply callback exactly once: with
//   status 0 and the first trusted reply (below) whose inReplyToId is the request's messageId
//   and whose addresseeAddress is the requesting connection, or with TIDEWIRE_STATUS_TIMEOUT
//   (0x8000000D) when the timeout passes first, or with TIDEWIRE_STATUS_UNSUCCESSFUL when the
//   handle is closed first. publish clears the reply-requested flag.
// - Only a trusted replier settles a request: a reply whose stamped uid is neither 0 nor the
//   requesting process's own uid is dropped (the library logs its uid and pid) and the request
//   goes on waiting for a true reply or its timeout. Requests are broadcast and message ids are
//   predictable, so without this rule any user on the machine could answer them.
// - A message with the reply flag (bit 0) goes to its addressee only and settles that
//   connection's pending request; it is not delivered to subscriptions (the non-reply copy,
//   which the publisher sends as an ordinary message, is).
// - A reply that also carries the non-reply-copy flag (bit 4: its publisher sends the copy too)
//   travels once, as the reply and as that copy: the subscribers of its name get it without the
//   reply flag and with inReplyToId 0, exactly as the copy. The publisher's next publish on the
//   same thread and handle, when it is that copy (the same header but for the reply flag and
//   inReplyToId, the same texts), then returns success without sending it again; any other
//   message goes out as ever. A reply whose texts exceed 32 Ki UTF-16 units travels as reply and
//   copy separately. So a request/reply costs the daemon two messages, as a method call does.
// - A reply to a connection of another user (a uid but 0 and the replying process's own, as
//   the handle looked it up when its request arrived) goes to that connection alone, never as
//   its own copy. Its non-reply copy, published next, goes out only while that user has had
//   fewer than 16 such copies this second (the rest are not sent, one line a minute per uid
//   says so): the copy carries the replier's stamps, which its subscribers trust, and the
//   other user sets the pace of its requests. Such replies and copies are dropped too (one line
//   a minute per uid) while more than 4 MiB of the handle's messages wait to be written, and
//   they never wait for the queue: a user that asks faster than its answers can go out loses
//   answers, and the handle's other messages keep their place.
// - subscribe matches the whole message name, case-sensitively. subscribeFilter matches the
//   whole name against an ECMAScript regular expression (case-sensitive); an invalid pattern is
//   refused (id 0).
// - Callbacks run on the library's worker threads, several at once, so a callback that blocks
//   (for instance on a request of its own) does not hold up other deliveries to the process: the
//   thread that read a message runs its callbacks itself, and when it has run callbacks for
//   about a millisecond since it last read, another thread takes over the reading and the
//   callbacks queued behind. A blocking callback, or a run of short ones, delays other
//   deliveries and the reading by a millisecond or two, never until it returns (but for the
//   later messages of its own sender to its own subscription, below).
// - Order: one sender's messages (a handle's: root's reach root's subscribers on the root bus
//   and other users' on the shared bus) reach each subscription in the order they left that
//   handle, one at a time: a delivery begins once the one before it, of the same sender to the
//   same subscription, has returned. Nothing else is ordered: deliveries of different senders,
//   or of one sender to different subscriptions, run concurrently and in any order, and a
//   request's reply comes in any order against messages. A message dropped on the way (past
//   its sender's share, below) leaves a gap, never an overtaking. So a callback that blocks holds
//   up the later messages of its own sender to its own subscription until it returns, and
//   nothing else; it must not wait for such a message (that one begins only after it returned),
//   while it may wait for another sender's message, a delivery to another subscription or a
//   reply. The held-up messages wait without a thread each.
// - Deliveries from a sender the handle does not trust (any uid but 0 and the process's own)
//   are kept apart, since anyone on the bus may send as many as they like: they run on two
//   threads of their own (for all such users together) at a lower scheduling priority, never on
//   the reading thread nor on those of trusted deliveries, the users taking turns one delivery
//   each, and at most 32 of one uid (and 4 MiB of their texts, or one message of any size) wait
//   or run at a time, 32 MiB for all such users together (those held up behind a callback of
//   their sender's count); their texts are copied by the thread that runs the delivery. What
//   such a user sends beyond that is dropped as it is read; the drops of one burst make one
//   line, "tidewire: warning: dropped N message(s) from uid U: ...", once its backlog has
//   drained (or the handle closes). So one user's flood costs a receiver a few threads
//   and bounded memory, and neither its reading nor the deliveries of trusted senders or of other
//   users wait behind it.
// - The reading thread never waits for a sender to be looked up (a call to the registry or the
//   daemon, whose answer queues behind whatever floods the process): a message of a sender not
//   looked up yet, and those that follow it from that sender, wait for a thread of the handle's
//   own, at most 2048 of one sender and 8192 (or 64 MiB) in all; beyond that they are dropped
//   as they are read, counted in one line once that queue has drained.
// - After unsubscribe returns, the subscription's callback is not called with its context
//   again; after releaseReplyCallback returns, that reply callback is not called again for
//   the handle's requests made before the release (those requests are dropped). Both wait for
//   running callbacks to finish, except a callback running on the calling thread itself.
// - Strings handed to callbacks are never null (empty strings for a timed-out request), and the
//   header pointer is never null. A message (name, sender and payload, UTF-16) is at most
//   36 MiB: publish and request refuse a larger one (TIDEWIRE_STATUS_INVALID_PARAMETER, logged),
//   and the daemon refuses one past that from any other client. The largest message the system
//   sends, the show of a message answer at its 8 MiB cap written as a JSON string (32 MiB at
//   most), fits.
// - Limits and losses. The daemon keeps at most 32 MiB of messages waiting for one receiver (one
//   more message is still taken while the queue is below that) and at most 64 MiB of one
//   sender's messages read and not yet queued for their receivers (what waits in receivers'
//   queues no longer counts: a receiver that never reads holds none of its senders' budget);
//   at most 128 connections of one user,
//   and 128 for each user the bus is open to in all, so no group of users takes the connections
//   of another (root's among them): a connection past a limit is refused with the daemon's
//   words ("The maximum number of active connections ..."), which the bus tool repeats. So the
//   daemon holds about 96 MiB per connection at the very most (a few MiB in practice). A slow
//   receiver never holds up a sender: its queue holds at most 32 MiB of a sender's messages, so
//   the daemon keeps reading from the sender. A handle's publish and request wait once more than
//   32 MiB of its own messages wait to be written (the daemon reads them as fast as it passes
//   them on), so a sender's memory stays bounded too; the thread that reads the handle's
//   messages writes them meanwhile, and its reading never waits for the queue. A receiver that
//   reads more slowly than others send (its callbacks keep every library thread busy, or the
//   process is stopped) loses the messages that arrive while its queue is full: the daemon drops
//   them and tells neither side. Those drops are never silent: the daemon logs each one, and the
//   machine's credentials registry counts them and writes, at most once a second, "tidewire:
//   warning: registry: the bus dropped N message(s) to pid P (uid U): that process's queue at the
//   daemon was full" to "$ZEL_MACHINE_ROOT/bus/registry.log". start-bus starts the registry again
//   whenever it ends, and the daemon's log waits for the new one meanwhile; a registry that cannot
//   be kept running is reported in the same file.
// - The library's own calls to the daemon and to the registry (registering a handle, looking up a
//   sender's record or credentials) wait at most 10 s for their answers. The environment variable
//   TIDEWIRE_DAEMON_CALL_TIMEOUT_MS (milliseconds, 1 to 2147483647) sets another limit for the
//   handles a process opens after setting it; an invalid value is logged and the 10 s stand. A
//   lookup that runs out counts as unanswered: the sender is looked up at the daemon instead, and
//   a message whose sender has left by then is dropped. A process calls the
//   registry on its own uid's name (org.zel.Tidewire.Registry.User<uid>, which no other user may
//   address; start-bus run by root provides it) and on the shared name only where the bus has
//   none for it. A registration the daemon refuses for the registry's full queue is sent again
//   for 5 s; TIDEWIRE_REGISTRY_RETRY_MS (milliseconds, 1 to 2147483647) sets another bound, and
//   an invalid value is logged and the 5 s stand.
// - No exception leaves the library: every entry returns a status.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__cplusplus)
#define TIDEWIRE_EXTERN_C extern "C"
#else
#define TIDEWIRE_EXTERN_C
#endif
#define TIDEWIRE_EXPORT TIDEWIRE_EXTERN_C __attribute__((visibility("default")))

#define TIDEWIRE_INTERFACE_VERSION 2001000u
#define TIDEWIRE_VERSION_STRING "2.1.0"

// Statuses (the module status codes of the platform).
#define TIDEWIRE_STATUS_SUCCESS 0x00000000u
#define TIDEWIRE_STATUS_UNSUCCESSFUL 0x80000002u
#define TIDEWIRE_STATUS_INVALID_HANDLE 0x80000007u
#define TIDEWIRE_STATUS_INVALID_PARAMETER 0x80000008u
#define TIDEWIRE_STATUS_NO_MEMORY 0x80000009u
#define TIDEWIRE_STATUS_TIMEOUT 0x8000000Du
#define TIDEWIRE_STATUS_UNKNOWN_EXCEPTION 0x8000000Fu
#define TIDEWIRE_STATUS_UNAUTHORIZED 0x80000014u

// Header flags (bit numbers).
#define TIDEWIRE_FLAG_REPLY 0
#define TIDEWIRE_FLAG_REPLY_REQUESTED 1
#define TIDEWIRE_FLAG_NO_NON_REPLY_COPY 3
#define TIDEWIRE_FLAG_NON_REPLY_COPY 4

#define TIDEWIRE_HEADER_VERSION 2
#define TIDEWIRE_HEADER_SIZE 108
#define TIDEWIRE_HEADER_V1_SIZE 100
#define TIDEWIRE_SESSION_EXTENSION_TYPE 11
#define TIDEWIRE_SESSION_EXTENSION_LENGTH 8

// The 108-byte message header (packed, little-endian). A header whose version is not 2 is
// 100 bytes long: it ends before extensionType.
#pragma pack(push, 1)
typedef struct TidewireMessageHeader {
    uint16_t headerType;            // 0
    uint32_t totalSize;             // 2: 108 + 2 x (chars + 1) for name, sender and payload
    uint32_t flags;                 // 6
    uint16_t version;               // 10
    uint8_t originatorAddress[24];  // 12
    uint8_t addresseeAddress[24];   // 36
    uint8_t originatorExtra[12];    // 60
    uint8_t addresseeExtra[12];     // 72
    uint64_t messageId;             // 84
    uint64_t inReplyToId;           // 92
    uint16_t extensionType;         // 100
    uint16_t extensionLength;       // 102
    uint32_t sessionId;             // 104
} TidewireMessageHeader;
#pragma pack(pop)

typedef void* TidewireHandle;

// Delivers one message to a subscription: (context given at subscribe, header, name, sender,
// payload); returns the handler's status.
typedef uint32_t (*TidewireMessageCallback)(void* context, const TidewireMessageHeader* header,
                                            const char16_t* name, const char16_t* sender,
                                            const char16_t* payload);

// Settles one request: (context and index given at request, header, name, sender, payload,
// status). With a non-zero status the strings are empty.
typedef uint32_t (*TidewireReplyCallback)(void* context, uint64_t replyIndex,
                                          const TidewireMessageHeader* header, const char16_t* name,
                                          const char16_t* sender, const char16_t* payload,
                                          uint32_t status);

// The ten operations, in table order. Strings are NUL-terminated UTF-16.
typedef struct TidewireFunctionTable {
    uint32_t (*open)(TidewireHandle* handle);
    uint32_t (*close)(TidewireHandle handle);
    uint32_t (*publish)(TidewireHandle handle, const TidewireMessageHeader* header,
                        const char16_t* name, const char16_t* sender, const char16_t* payload);
    uint32_t (*request)(TidewireHandle handle, uint64_t replyIndex, void* replyContext,
                        TidewireReplyCallback callback, const TidewireMessageHeader* header,
                        const char16_t* name, const char16_t* sender, const char16_t* payload,
                        uint64_t timeoutMs);
    uint32_t (*subscribe)(TidewireHandle handle, void* context, TidewireMessageCallback callback,
                          const char16_t* name);
    uint32_t (*subscribeFilter)(TidewireHandle handle, void* context,
                                TidewireMessageCallback callback, const char16_t* pattern);
    uint32_t (*unsubscribe)(TidewireHandle handle, uint32_t subscriptionId);
    uint32_t (*releaseReplyCallback)(TidewireHandle handle, TidewireReplyCallback callback);
    uint32_t (*publishAsActiveSession)(TidewireHandle handle, const TidewireMessageHeader* header,
                                       const char16_t* name, const char16_t* sender,
                                       const char16_t* payload);
    uint32_t (*requestAsActiveSession)(TidewireHandle handle, uint64_t replyIndex,
                                       void* replyContext, TidewireReplyCallback callback,
                                       const TidewireMessageHeader* header, const char16_t* name,
                                       const char16_t* sender, const char16_t* payload,
                                       uint64_t timeoutMs);
} TidewireFunctionTable;

// A subscription to the messages named `name` that connections of `uid` send (a program the
// caller is about to start as that user); its id goes to *subscriptionId, and the table's
// unsubscribe ends it. Not in the table: its ten functions stay as they are.
// TIDEWIRE_STATUS_SUCCESS, TIDEWIRE_STATUS_INVALID_HANDLE, or TIDEWIRE_STATUS_INVALID_PARAMETER /
// TIDEWIRE_STATUS_UNSUCCESSFUL (logged) with id 0.
//
// What it guarantees on a root handle with the machine's root bus:
// - Its messages come through a shared bus connection of the handle's own (the listener), never
//   by name. The listener is opened on the first such subscription, which waits for it 2 s at
//   most; when the shared bus has not taken it by then (a user holding its accepting), the
//   subscription is made all the same and waits for it, logged: the opening goes on in the
//   background, and once the listener is in, the subscription is served as below. An opening
//   that fails is logged and the next such subscription opens another; a registry that refuses
//   to expect uid refuses the subscription. The listener has match rules keyed
//   on the expected senders' unique names alone, and owns a name under
//   "org.zel.Tidewire.RootListener" that only root may own and whose owner the shared bus's
//   policy lets no other user address: no other user's message, broadcast (of any size, as many
//   as they like) or sent to it, reaches its queue at the daemon. So the expected sender's
//   messages are never pushed out by another user's, and what another user's broadcasts of the
//   name cost the handle is what they cost any handle: nothing on this subscription's path.
// - The credentials registry tells the handle (over the root bus) of each connection of uid that
//   registers, and holds that connection's registration (which every handle makes at open,
//   before it can publish) until the handle has its rule in place, or 2 s passed: a program
//   started after the call (after the listener is in, when it waited) is heard from its first
//   message on. The newest 16 connections of uid already on the bus when the registry takes the
//   expectation are heard from their rule on (what they sent before is not). A handle expects
//   at most 16 uids at a time.
// - Deliveries carry the stamps the registry recorded (uid, pid and session read by the daemon
//   and the registry, never from the sender) and run as other users' deliveries do (see above).
// Elsewhere (a process that is not root, or a handle without the root bus) it is an ordinary
// subscription that delivers the messages of uid's connections alone (any of them), and other
// users' messages of the name reach the handle within their bounds as with subscribe.
TIDEWIRE_EXPORT uint32_t TidewireSubscribeFromUser(TidewireHandle handle, void* context,
                                                   TidewireMessageCallback callback,
                                                   const char16_t* name, uint32_t uid,
                                                   uint32_t* subscriptionId);

// The table for interface version 2001000; null for any other version.
TIDEWIRE_EXPORT void* CreateObject(uint32_t interfaceVersion);
// Does nothing: the table is static.
TIDEWIRE_EXPORT void ReleaseObject(void* object);
TIDEWIRE_EXPORT uint32_t GetVersionNum(void);
TIDEWIRE_EXPORT const char* GetVersionStr(void);

#if defined(__cplusplus)
static_assert(sizeof(TidewireMessageHeader) == TIDEWIRE_HEADER_SIZE);
static_assert(offsetof(TidewireMessageHeader, totalSize) == 2);
static_assert(offsetof(TidewireMessageHeader, flags) == 6);
static_assert(offsetof(TidewireMessageHeader, version) == 10);
static_assert(offsetof(TidewireMessageHeader, originatorAddress) == 12);
static_assert(offsetof(TidewireMessageHeader, addresseeAddress) == 36);
static_assert(offsetof(TidewireMessageHeader, originatorExtra) == 60);
static_assert(offsetof(TidewireMessageHeader, addresseeExtra) == 72);
static_assert(offsetof(TidewireMessageHeader, messageId) == 84);
static_assert(offsetof(TidewireMessageHeader, inReplyToId) == 92);
static_assert(offsetof(TidewireMessageHeader, extensionType) == 100);
static_assert(offsetof(TidewireMessageHeader, extensionLength) == 102);
static_assert(offsetof(TidewireMessageHeader, sessionId) == 104);
static_assert(sizeof(TidewireFunctionTable) == 10 * sizeof(void*));
#endif
