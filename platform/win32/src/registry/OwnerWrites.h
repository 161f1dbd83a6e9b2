// The owner's writes go ahead of the registry service's. The machine's owner writes the registry
// directly; the service writes it for every other user, each call one short transaction, back to
// back while users keep it busy. SQLite's lock goes to whichever writer asks first after a
// commit, and a waiting writer only asks again after its busy handler's pause, so without more
// an owner's write could wait behind many of the service's in a row.
//
// The lock file "owner-writes.lock" beside the database (the owner's alone: 0600, in the owner's
// folder, so no other user can open it, let alone lock it) says who waits. An owner's write holds
// a read lock on it from before it asks for SQLite's lock until it has committed. The service
// asks before each of its writes whether any process holds that lock, and waits while one does;
// once it holds SQLite's lock it asks again and, when an owner's write came meanwhile, gives the
// lock back before doing anything. An owner's write thus waits for at most the one service write
// in progress. The locks are record locks of the process: they go with a process that ends and
// are never inherited through fork, so no stale holder keeps the service waiting.
#pragma once

#include <string>

#include "base/errors.h"

namespace win32::registry::owner {

// A descriptor (read and write) of one of the registry's files, the owner's own regular file,
// set to 0600 whatever its mode was; made when missing and `create` is set. A link, another
// kind of file or another owner's file is refused (ERROR_ACCESS_DENIED), never used.
Result<int> OpenOwnersFile(const std::string& path, bool create);

// The lock file's descriptor for the database at `databasePath`, made when missing.
WIN32_INTERNAL Result<int> OpenLock(const std::string& databasePath);

// Says that an owner's write waits or runs, until Done. A lock that cannot be taken (the file
// system refuses record locks) leaves the write without its precedence, which is said once.
void Announce(int lock);
void Done(int lock);

// Whether another process's owner write waits or runs now.
WIN32_INTERNAL bool Waiting(int lock);

// Waits until no owner's write waits or runs, asking every millisecond; each pause takes one of
// `pauses`, and false answers that one still did when none were left.
bool AwaitNone(int lock, int& pauses);

}  // namespace win32::registry::owner
