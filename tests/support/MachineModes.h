// Test helper: the check of a machine's modes. Whatever umask the programs and scripts that set
// up and ran a machine were started with, nothing under its root may be changed by a user other
// than its owner, but what the machine shares on purpose.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zeltest {

// Makes the folder and its missing parents as an installer does, each with `mode` whatever the
// test's umask (a test that runs the machine under an open umask still installs as root would).
inline void CreateMachineFolders(const std::filesystem::path& folder,
                                 std::filesystem::perms mode = std::filesystem::perms(0755)) {
    if (folder.empty() || std::filesystem::exists(folder)) {
        return;
    }
    CreateMachineFolders(folder.parent_path(), mode);
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, mode);
}

// The entries under the machine root (links not followed) whose group or others may write them,
// as "<path relative to the root> <mode in octal>", sorted. Left out are what every user of the
// machine must reach: sockets (the bus's and the registry service's, which check each caller
// themselves) and root's sticky folders, where every user adds entries of their own and nobody
// removes another's (the kernel objects' folders, the temporary folder, the users' log folder).
inline std::vector<std::string> LooseMachineEntries(const std::string& root) {
    std::vector<std::string> loose;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(
        root, std::filesystem::directory_options::skip_permission_denied, error);
    for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode) ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || S_ISSOCK(st.st_mode)) {
            continue;
        }
        const bool shared = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
        if (shared) {
            continue;
        }
        char mode[16];
        std::snprintf(mode, sizeof mode, " %04o", static_cast<unsigned>(st.st_mode & 07777));
        loose.push_back(it->path().lexically_relative(root).string() + mode);
    }
    if (error) {
        loose.push_back("(the walk failed: " + error.message() + ")");
    }
    std::sort(loose.begin(), loose.end());
    return loose;
}

}  // namespace zeltest
