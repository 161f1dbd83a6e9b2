// The module manager library's host-side table, as this side binds it:
// CreateObject(PLATFORM_INTERFACE_VERSION) of Brantock.so returns twenty function pointers; the
// ones used here are named, the others (positions 2, 6, 7 and 10 to 14) are not called. Every entry
// returns a module status.
//
// Records handed to the table are little-endian and packed without padding; texts are
// NUL-terminated UTF-16, counts unsigned 64-bit. They belong to the caller and are valid only
// during the call. The records are written byte by byte (ModuleRecords.h), never through a
// packed struct.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/InterfaceVersion.h"

namespace Ostrand {

using ModuleManagerHandle = uint64_t;

struct ModuleManagerFunctions {
    uint32_t (*create)(ModuleManagerHandle* handle, uint8_t flag);                             // 0
    uint32_t (*destroy)(ModuleManagerHandle handle);                                           // 1
    void* unused2;                                                                             // 2
    uint32_t (*start)(ModuleManagerHandle handle);                                             // 3
    uint32_t (*stop)(ModuleManagerHandle handle);                                              // 4
    uint32_t (*wait)(ModuleManagerHandle handle);                                              // 5
    void* unused6;                                                                             // 6
    void* unused7;                                                                             // 7
    uint32_t (*unloadModule)(ModuleManagerHandle handle, const char16_t* name, uint8_t flag);  // 8
    uint32_t (*purgeModule)(ModuleManagerHandle handle, const char16_t* name, uint8_t flag);   // 9
    void* unused10[5];  // 10-14
    uint32_t (*addModuleList)(ModuleManagerHandle handle, const uint8_t* records,
                              uint32_t* statuses, uint64_t count);  // 15
    uint32_t (*loadModuleList)(ModuleManagerHandle handle, const uint8_t* records,
                               uint32_t* statuses, uint64_t count);  // 16
    uint32_t (*initialize)(ModuleManagerHandle handle, const uint8_t* application,
                           uint64_t parameterCount, const uint8_t* parameters);  // 17
    uint32_t (*addModule)(ModuleManagerHandle handle, const uint8_t* record);    // 18
    uint32_t (*loadModule)(ModuleManagerHandle handle, const uint8_t* record);   // 19
};

static_assert(sizeof(ModuleManagerFunctions) == 20 * sizeof(void*));
static_assert(offsetof(ModuleManagerFunctions, addModuleList) == 15 * sizeof(void*));

}  // namespace Ostrand
