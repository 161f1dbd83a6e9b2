/*
 * Opens a path for reading only after OpenCheckedFile and CheckFoldersAbove accept it, and hands
 * the caller a descriptor it then owns. The file is first checked against the owner OwnFileCheck
 * gives, then against root. Each refusal becomes ERROR_ACCESS_DENIED, with a reason written to why
 * that names the file or the folder CheckFoldersAbove reports.
 */
#include "file/ProtectedRead.h"

#include <fcntl.h>

#include "base/UniqueFd.h"
#include "file/Files.h"
#include "file/Paths.h"

namespace win32 {

Result<int> OpenProtectedFile(const std::string& path, std::string* why) {
    using R = Result<int>;
    const auto refuse = [&](const std::string& reason) {
        if (why != nullptr) {
            *why = path + " " + reason;
        }
        return R::Fail(ERROR_ACCESS_DENIED);
    };
    // The reader's own file, or root's: opened and checked as every file in a folder a user
    // could write is (OpenCheckedFile).
    FileCheck check = OwnFileCheck();
    auto opened = OpenCheckedFile(path, O_RDONLY, check);
    // A file of root's fails a check expecting another owner, so it is tried once more expecting
    // root; when check.owner is already 0 there is no second try.
    if (!opened.ok() && opened.error == ERROR_INVALID_OWNER && check.owner != 0) {
        check.owner = 0;
        opened = OpenCheckedFile(path, O_RDONLY, check);
    }
    if (!opened.ok()) {
        switch (opened.error) {
            case ERROR_CANT_RESOLVE_FILENAME:
                return refuse("is a link");
            case ERROR_BAD_FILE_TYPE:
            case ERROR_DIRECTORY_NOT_SUPPORTED:
                return refuse("is not a regular file");
            case ERROR_INVALID_OWNER:
                return refuse("belongs to another user");
            case ERROR_INVALID_ACL:
                return refuse("may be changed by other users");
            case ERROR_PATH_NOT_FOUND:  // its folder missing too: the file is missing
                return R::Fail(ERROR_FILE_NOT_FOUND);
            default:
                return R::Fail(opened.error);
        }
    }
    // Owning the descriptor here closes it when the folder check fails; release hands it over only
    // on success.
    UniqueFd fd(opened.value);
    std::string offender;
    if (const DWORD error = CheckFoldersAbove(ParentFolder(path), &offender);
        error != ERROR_SUCCESS) {
        if (error == ERROR_ACCESS_DENIED && why != nullptr) {
            *why = "the folder " + offender + " may be changed by another user";
        }
        return R::Fail(error);
    }
    return R::Ok(fd.release());
}

}  // namespace win32
