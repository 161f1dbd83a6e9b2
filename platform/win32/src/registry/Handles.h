// The table of open registry key handles. Handle values are never reused within a process,
// so a closed handle stays invalid instead of naming someone else's key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "minwindef.h"
#include "winnt.h"

namespace win32::registry {

struct KeyObject {
    std::string database;         // the machine's registry the key belongs to
    std::vector<int64_t> layers;  // stored keys, highest priority first
    ACCESS_MASK access = 0;       // rights granted at open
    bool classesView = false;     // opened through HKEY_CLASSES_ROOT
};

HKEY RegisterHandle(KeyObject key);
// Null for a handle that is not open.
std::shared_ptr<const KeyObject> FindHandle(HKEY key);
bool CloseHandle(HKEY key);
// Makes an open handle name another object (a key made again by a change applied anew); false
// when the handle is not open.
bool ReplaceHandle(HKEY key, KeyObject object);

bool IsPredefined(HKEY key);

// The handle a registry service message carries as a number.
inline HKEY ToKey(uint64_t value) {
    return reinterpret_cast<HKEY>(static_cast<uintptr_t>(value));
}

}  // namespace win32::registry
