// The access of a folder that holds a socket only some users may reach: the kernel refuses
// everyone else before the socket's server sees them (connect() needs search permission on the
// socket's folder).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace caplog {

// Makes `folder` (a folder of this user's, not a link) one its owner may use and the given uids
// may only pass through: mode 0700 without other uids, else 0710 with a POSIX access list that
// names each (owner rwx, each uid --x, the group and others nothing; the group bits are the
// list's mask). Root and the owner need no entry. Empty when done, else why not (a file system
// without access lists among the reasons: nothing is opened wider then).
std::string RestrictFolder(const std::string& folder, std::vector<uint32_t> uids);

}  // namespace caplog
