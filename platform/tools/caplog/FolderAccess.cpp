/*
 * Restricts a folder owned by the effective user so that only its owner and a chosen set of uids
 * can reach what is inside. It opens the folder without following a link, checks the owner and
 * narrows the mode to 0700. It then either removes any access list or writes one in the kernel's
 * little-endian xattr layout, built entry by entry by Append, and reads the mode back to confirm
 * it. Each failure returns a message built by Reason; success returns an empty string.
 */
#include "FolderAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace caplog {

namespace {

// The kernel's form of an access list (linux/posix_acl_xattr.h): a version, then entries sorted
// by tag, and named users by uid.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kUserObj = 0x01;
constexpr uint16_t kUser = 0x02;
constexpr uint16_t kGroupObj = 0x04;
constexpr uint16_t kMask = 0x10;
constexpr uint16_t kOther = 0x20;
constexpr uint32_t kUndefinedId = ~uint32_t(0);
constexpr uint16_t kSearch = 1;
constexpr uint16_t kAll = 7;

// Each entry is 8 bytes, little-endian: tag, then permission, then id; kUndefinedId fills the id
// of every entry that names no uid.
void Append(std::vector<uint8_t>& out, uint16_t tag, uint16_t perm, uint32_t id) {
    const uint8_t entry[8] = {uint8_t(tag),       uint8_t(tag >> 8), uint8_t(perm),
                              uint8_t(perm >> 8), uint8_t(id),       uint8_t(id >> 8),
                              uint8_t(id >> 16),  uint8_t(id >> 24)};
    out.insert(out.end(), entry, entry + sizeof(entry));
}

std::string Reason(const std::string& what, const std::string& folder, int err) {
    return what + " " + folder + ": " + std::strerror(err);
}

}  // namespace

std::string RestrictFolder(const std::string& folder, std::vector<uint32_t> uids) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return Reason("cannot open the folder", folder, errno);
    }
    // Closes the descriptor on every return below, the error returns included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return Reason("cannot read", folder, errno);
    }
    if (info.st_uid != ::geteuid()) {
        return folder + " is not this user's own folder";
    }
    // Named-user entries must be in ascending uid order without repeats; e.g. {1005, 0, 1003,
    // 1005, owner} ends as {1003, 1005} after this and the next two steps.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    // Root and the owner reach the folder without an entry, so they are dropped.
    uids.erase(std::remove_if(uids.begin(), uids.end(),
                              [&](uint32_t uid) { return uid == 0 || uid == info.st_uid; }),
               uids.end());
    // Owner only first: the folder is never wider than asked while the list is written.
    if (::fchmod(fd, 0700) != 0) {
        return Reason("cannot change the mode of", folder, errno);
    }
    // With no uid left, any older list is removed so the 0700 mode is the whole rule; a folder
    // with no list (ENODATA) or a file system without lists counts as done.
    if (uids.empty()) {
        if (::fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA &&
            errno != EOPNOTSUPP) {
            return Reason("cannot remove the access list of", folder, errno);
        }
        return {};
    }
    // Entries go in tag order: owner, named users, group, mask, others; a mask of search alone
    // caps every named entry at --x.
    std::vector<uint8_t> acl = {uint8_t(kAclVersion), 0, 0, 0};
    Append(acl, kUserObj, kAll, kUndefinedId);
    for (const uint32_t uid : uids) {
        Append(acl, kUser, kSearch, uid);
    }
    Append(acl, kGroupObj, 0, kUndefinedId);
    Append(acl, kMask, kSearch, kUndefinedId);
    Append(acl, kOther, 0, kUndefinedId);
    if (::fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        const int err = errno;
        return err == EOPNOTSUPP ? "the file system of " + folder +
                                       " keeps no access lists, so it cannot admit some users alone"
                                 : Reason("cannot write the access list of", folder, err);
    }
    // The kernel shows the list's mask as the group bits, so 0700 with a --x mask reads back as
    // 0710; any other mode means the list did not take.
    if (::fstat(fd, &info) != 0 || (info.st_mode & 07777) != 0710) {
        return folder + " did not take the access list (its mode is not 0710)";
    }
    return {};
}

}  // namespace caplog
