// Finds the folder, among an ordered list, that holds a given file. The library loader fills the
// list with its expanded search folders and asks for the library's file.
//
// Only absolute folders are searched: a folder that is relative, or that still holds a $(Name)
// token its replacer could not expand, is skipped, so a library is never looked up relative to
// the current directory. An empty folder stands for the root ("\" + the file name).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "framework/PathAPI.h"
#include "framework/wrappers/DllAPI.h"

namespace Ostrand {

// The folder PathSearch::findFilePath answers for these folders, found by the same rules but
// without its log lines: the first searchable folder whose folder + "\" + fileName is a file,
// one trailing separator removed.
std::optional<std::u16string> FindFolderQuietly(const std::vector<std::u16string>& folders,
                                                const std::u16string& fileName, PathAPI& files);

class PathSearch {
public:
    // Empty seams are replaced by default ones.
    explicit PathSearch(std::shared_ptr<PathAPI> pathApi = nullptr,
                        std::shared_ptr<DllAPI> dllApi = nullptr);
    virtual ~PathSearch();

    virtual std::vector<std::u16string> getSearchPaths();
    // Appends the folders, in their order, after the ones already held.
    virtual void addSearchPaths(const std::vector<std::u16string>& paths);
    virtual void addSearchPath(LPCWSTR path);
    virtual void addSearchPath(const std::u16string& path);
    // The first folder whose folder + "\" + fileName is a file; one trailing separator is
    // removed from the folder returned. `folder` is written only when found.
    virtual bool findFilePath(const std::u16string& fileName, std::u16string& folder);
    // True when the path names an existing file (not a folder).
    virtual bool checkIfExists(const std::u16string& path);

private:
    std::shared_ptr<PathAPI> pathApi_;
    std::shared_ptr<DllAPI> dllApi_;
    std::vector<std::u16string> searchPaths_;
};

}  // namespace Ostrand
