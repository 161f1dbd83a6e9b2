// Remembers which in-process server file the registry names for a class, as Windows' COM keeps
// its class lookups between activations instead of reading the registry for each one.
//
// A remembered answer is used only while the registry's write-ahead log looks exactly as it did
// before the answer was read (same file, size and modification time): the registry keeps its
// database in WAL mode, so every committed change, from this process or another, writes the log,
// and a class registered, changed or removed later is read afresh. Answers are remembered per
// machine root and per effective user, since the classes view merges the user's own classes over
// the machine's.
//
// Answers read while the log was written very recently are not kept: a change becomes visible
// to readers only after its writer has written and synced the log, and a file time keeps only
// the coarse clock's resolution, so a fresh write could otherwise hide behind an unchanged
// stamp. A kept answer is also read again after a while, which bounds how long any change the
// stamp could not show stays unseen.
#pragma once

#include <functional>
#include <string>

#include "base/errors.h"
#include "guiddef.h"

namespace win32 {

// The registry's answer for the class, from memory when the store is unchanged since it was
// read, else from `lookUp` (whose answer is kept when it is a path or "not registered").
WIN32_INTERNAL Result<std::string> CachedServerLookup(
    REFCLSID clsid, const std::function<Result<std::string>(REFCLSID)>& lookUp);

}  // namespace win32
