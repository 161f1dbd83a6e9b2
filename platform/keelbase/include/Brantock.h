// Brantock: the module-host platform's module manager library, as far as module libraries see
// it. A module library exports CreateObject, ReleaseObject, GetVersionNum and GetVersionStr;
// CreateObject(BRANTOCK_MODULE_INTERFACE_VERSION) returns its table of eight entries
// (BrantockModuleFunctions). The manager drives each module through them:
//
//   NewModule -> InitializeModule (the module binds the bus itself) or InitializeModuleV2 (the
//   manager hands it a bus handle and the bus table) -> StartModule ... StopModule ->
//   UninitializeModule -> DestroyModule,
//
// and DirectMessage delivers a message to the module's own subscriptions at any time between
// initialisation and destruction. A module asks to be unloaded by calling the unload callback
// it was given with (context, its name, 0). The manager only records the request there; the
// module is stopped, uninitialised and destroyed later on a thread of the manager, never inside
// the caller, and nothing calls into the module after DestroyModule.
#pragma once

#include <stdint.h>

#include "Tidewire.h"

// The platform's one interface version (Tidewire.h) for a module library's table, and for the
// host table that CreateObject of Brantock.so itself returns.
#define BRANTOCK_MODULE_INTERFACE_VERSION TIDEWIRE_INTERFACE_VERSION
#define BRANTOCK_HOST_INTERFACE_VERSION TIDEWIRE_INTERFACE_VERSION

// Statuses (the module status codes of the platform).
#define BRANTOCK_STATUS_SUCCESS 0x00000000u
#define BRANTOCK_STATUS_NOT_SUPPORTED 0x80000001u
#define BRANTOCK_STATUS_UNSUCCESSFUL 0x80000002u
#define BRANTOCK_STATUS_INVALID_HANDLE 0x80000007u
#define BRANTOCK_STATUS_INVALID_PARAMETER 0x80000008u
#define BRANTOCK_STATUS_NOT_FOUND 0x8000000Au
#define BRANTOCK_STATUS_UNKNOWN_EXCEPTION 0x8000000Fu
#define BRANTOCK_STATUS_DUPLICATE_MODULE 0x80000010u
#define BRANTOCK_STATUS_INVALID_STATE 0x800000FFu

#if defined(__cplusplus)
extern "C" {
#endif

typedef void* BrantockModuleHandle;

// The manager's unload callback: (context given at initialisation, module name, reserved 0).
typedef uint32_t (*BrantockUnloadCallback)(void* context, const char16_t* moduleName,
                                           uint64_t reserved);

// A module library's entry table, in index order. Strings are NUL-terminated UTF-16.
typedef struct BrantockModuleFunctions {
    uint32_t (*newModule)(BrantockModuleHandle* handle, const char16_t* logName);
    uint32_t (*destroyModule)(BrantockModuleHandle handle);
    uint32_t (*initializeModule)(BrantockModuleHandle handle, const char16_t* name,
                                 const char16_t* secondName, uint32_t count,
                                 const char16_t* const* keys, const char16_t* const* values,
                                 void* context, BrantockUnloadCallback callback);
    uint32_t (*startModule)(BrantockModuleHandle handle);
    uint32_t (*stopModule)(BrantockModuleHandle handle);
    uint32_t (*uninitializeModule)(BrantockModuleHandle handle);
    uint32_t (*directMessage)(BrantockModuleHandle handle, const TidewireMessageHeader* header,
                              const char16_t* name, const char16_t* sender,
                              const char16_t* payload);
    uint32_t (*initializeModuleV2)(BrantockModuleHandle handle, const char16_t* name,
                                   const char16_t* secondName, uint32_t count,
                                   const char16_t* const* keys, const char16_t* const* values,
                                   void* context, BrantockUnloadCallback callback,
                                   TidewireHandle bus, const TidewireFunctionTable* busFunctions);
} BrantockModuleFunctions;

// ---- The host side: what a host program (Brantock.so's CreateObject) gets. ----
//
// An instance handle is the id of a live manager instance (0 is never one); any other value
// gives BRANTOCK_STATUS_INVALID_HANDLE. Records are little-endian and packed; they are read
// byte by byte at the offsets below, and every string is copied during the call (the caller's
// memory is not used afterwards). A record whose version is not 1, a null string, a count with a
// null pointer, or a flag other than 0 gives BRANTOCK_STATUS_INVALID_PARAMETER and changes
// nothing. A module whose binary path is empty is looked for in the application's search paths,
// in order (absolute folders only). Unused positions answer BRANTOCK_STATUS_NOT_SUPPORTED.
//
// Threads: start loads the modules on the calling thread (their StartModule runs there);
// modules loaded by a trigger message start on the manager's own thread; wait blocks until
// nothing is loaded or loading.
//
// Trigger loading: a module with a subscription whose trigger flag is 1 is trigger-capable; it
// gets InitializeModuleV2 with its own handle on the manager's one bus connection. Start type
// "ondemand" keeps it from loading at start; from start to stop a message matching one of its
// trigger subscriptions (with the session flag: only from the manager's own session) loads it
// while it is not running, and the messages that match until its StartModule returned are
// handed to it afterwards, in arrival order, with their own headers (at most 1,000 are held:
// messages from users other than root and the host's own user take 750 of them at most, those
// of any one such user 250, so 250 stay for root's). A request that cannot be handed to it (the
// queue or its sender's share is full, the load failed, the manager stopped) gets a reply named
// "brantock.trigger.failed" from sender "Brantock" whose payload is the module's name; messages
// refused for want of a place are logged once a minute per cause and sending user. The next
// trigger after a failed load tries again.

typedef uint64_t BrantockInstance;

// Application record (44 bytes).
#define BRANTOCK_APPLICATION_RECORD_SIZE 44
#define BRANTOCK_APPLICATION_VERSION_OFFSET 0     /* u32 = 1 */
#define BRANTOCK_APPLICATION_APPCODE_OFFSET 4     /* string */
#define BRANTOCK_APPLICATION_PATH_COUNT_OFFSET 12 /* u64 */
#define BRANTOCK_APPLICATION_PATHS_OFFSET 20      /* pointer to an array of strings */
#define BRANTOCK_APPLICATION_MODULE_COUNT_OFFSET 28
#define BRANTOCK_APPLICATION_MODULES_OFFSET 36 /* first module record */

// Module record (92 bytes; records follow each other).
#define BRANTOCK_MODULE_RECORD_SIZE 92
#define BRANTOCK_MODULE_VERSION_OFFSET 0 /* u32 = 1 */
#define BRANTOCK_MODULE_NAME_OFFSET 4
#define BRANTOCK_MODULE_CONFIG_FILE_OFFSET 12
#define BRANTOCK_MODULE_CONFIG_PATH_OFFSET 20
#define BRANTOCK_MODULE_BINARY_FILE_OFFSET 28
#define BRANTOCK_MODULE_BINARY_PATH_OFFSET 36
#define BRANTOCK_MODULE_LOG_GROUP_OFFSET 44
#define BRANTOCK_MODULE_EXACT_COUNT_OFFSET 52
#define BRANTOCK_MODULE_EXACT_OFFSET 60
#define BRANTOCK_MODULE_REGEX_COUNT_OFFSET 68
#define BRANTOCK_MODULE_REGEX_OFFSET 76
#define BRANTOCK_MODULE_START_TYPE_OFFSET 84

// Subscription record (12 bytes).
#define BRANTOCK_SUBSCRIPTION_RECORD_SIZE 12
#define BRANTOCK_SUBSCRIPTION_VERSION_OFFSET 0 /* u16 = 1 */
#define BRANTOCK_SUBSCRIPTION_NAME_OFFSET 2
#define BRANTOCK_SUBSCRIPTION_TRIGGER_OFFSET 10 /* u8: 1 or 0 */
#define BRANTOCK_SUBSCRIPTION_SESSION_OFFSET 11 /* u8: 1 or 0 */

// Parameter pair (16 bytes): key, value.
#define BRANTOCK_PARAMETER_RECORD_SIZE 16

typedef uint32_t (*BrantockUnusedEntry)(BrantockInstance instance);

// The host table, in position order.
typedef struct BrantockHostFunctions {
    uint32_t (*create)(BrantockInstance* instance, uint8_t flag);  // 0
    uint32_t (*destroy)(BrantockInstance instance);                // 1
    BrantockUnusedEntry unused2;
    uint32_t (*start)(BrantockInstance instance);  // 3
    uint32_t (*stop)(BrantockInstance instance);   // 4
    uint32_t (*wait)(BrantockInstance instance);   // 5
    BrantockUnusedEntry unused6;
    BrantockUnusedEntry unused7;
    uint32_t (*unloadModule)(BrantockInstance instance, const char16_t* name, uint8_t flag);  // 8
    uint32_t (*purgeModule)(BrantockInstance instance, const char16_t* name, uint8_t flag);   // 9
    BrantockUnusedEntry unused10[5];
    uint32_t (*addModuleList)(BrantockInstance instance, const uint8_t* records, uint32_t* statuses,
                              uint64_t count);  // 15
    uint32_t (*loadModuleList)(BrantockInstance instance, const uint8_t* records,
                               uint32_t* statuses, uint64_t count);  // 16
    uint32_t (*initialize)(BrantockInstance instance, const uint8_t* application,
                           uint64_t parameterCount, const uint8_t* parameters);  // 17
    uint32_t (*addModule)(BrantockInstance instance, const uint8_t* record);     // 18
    uint32_t (*loadModule)(BrantockInstance instance, const uint8_t* record);    // 19
} BrantockHostFunctions;

#define BRANTOCK_EXPORT __attribute__((visibility("default")))

// Brantock.so's exports.
BRANTOCK_EXPORT void* CreateObject(uint32_t interfaceVersion);
BRANTOCK_EXPORT void ReleaseObject(void* object);
BRANTOCK_EXPORT uint32_t GetVersionNum(void);
BRANTOCK_EXPORT const char* GetVersionStr(void);

#if defined(__cplusplus)
}  // extern "C"
static_assert(sizeof(BrantockModuleFunctions) == 8 * sizeof(void*));
static_assert(sizeof(BrantockHostFunctions) == 20 * sizeof(void*));
#endif
