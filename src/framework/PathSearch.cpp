#include "framework/PathSearch.h"

#include "diagnostics/ETWLogging.h"
#include "foundation/text/TokenScanner.h"

namespace Ostrand {
namespace {

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// Whether a folder may be searched: empty (the root), or absolute and free of $(Name) tokens.
bool IsSearchable(const std::u16string& folder) {
    if (folder.empty()) {
        return true;
    }
    size_t length = 0;
    return IsSeparator(folder.front()) &&
           Ambertide::text::FindToken(folder, 0, &length) == std::u16string::npos;
}

// A path as a log line names it: the layer takes '\\' and '/' alike, so a folder ending in '/'
// and the search's '\\' read as one '/'.
std::u16string DisplayPath(const std::u16string& path) {
    std::u16string shown;
    for (const char16_t c : path) {
        if (!IsSeparator(c)) {
            shown.push_back(c);
        } else if (shown.empty() || shown.back() != u'/') {
            shown.push_back(u'/');
        }
    }
    return shown;
}

std::u16string WithoutTrailingSeparator(std::u16string folder) {
    if (!folder.empty() && IsSeparator(folder.back())) {
        folder.pop_back();
    }
    return folder;
}

}  // namespace

std::optional<std::u16string> FindFolderQuietly(const std::vector<std::u16string>& folders,
                                                const std::u16string& fileName, PathAPI& files) {
    for (const std::u16string& folder : folders) {
        if (IsSearchable(folder) && files.isFile((folder + u"\\" + fileName).c_str())) {
            return WithoutTrailingSeparator(folder);
        }
    }
    return std::nullopt;
}

PathSearch::PathSearch(std::shared_ptr<PathAPI> pathApi, std::shared_ptr<DllAPI> dllApi)
    : pathApi_(pathApi ? std::move(pathApi) : std::make_shared<PathAPI>()),
      dllApi_(dllApi ? std::move(dllApi) : std::make_shared<DllAPI>()) {}

PathSearch::~PathSearch() = default;

std::vector<std::u16string> PathSearch::getSearchPaths() {
    return searchPaths_;
}

void PathSearch::addSearchPaths(const std::vector<std::u16string>& paths) {
    searchPaths_.insert(searchPaths_.end(), paths.begin(), paths.end());
}

void PathSearch::addSearchPath(LPCWSTR path) {
    searchPaths_.emplace_back(path != nullptr ? path : u"");
}

void PathSearch::addSearchPath(const std::u16string& path) {
    searchPaths_.push_back(path);
}

bool PathSearch::findFilePath(const std::u16string& fileName, std::u16string& folder) {
    ZEL_LOG(ETWLogging::LevelNormal, u"Ostrand::PathSearch::findFilePath",
            u"Entering findFilePath for file %ls", fileName.c_str());
    for (const std::u16string& path : searchPaths_) {
        if (!IsSearchable(path)) {
            ZEL_LOG(ETWLogging::LevelWarning, u"Ostrand::PathSearch::findFilePath",
                    u"Skipping search path %ls: not an absolute folder.", path.c_str());
            continue;
        }
        if (!checkIfExists(path + u"\\" + fileName)) {
            continue;
        }
        folder = WithoutTrailingSeparator(path);
        ZEL_LOG(ETWLogging::LevelNormal, u"Ostrand::PathSearch::findFilePath",
                u"File found at path %ls. Returning success.", folder.c_str());
        return true;
    }
    ZEL_LOG(ETWLogging::LevelWarning, u"Ostrand::PathSearch::findFilePath",
            u"File not found. (%ls)", fileName.c_str());
    return false;
}

bool PathSearch::checkIfExists(const std::u16string& path) {
    ZEL_LOG(ETWLogging::LevelNormal, u"Ostrand::PathSearch::checkIfExists",
            u"Entering checkIfExists for %ls", path.c_str());
    if (pathApi_->isFile(path.c_str())) {
        ZEL_LOG(ETWLogging::LevelNormal, u"Ostrand::PathSearch::checkIfExists", u"File exists");
        return true;
    }
    // A step of a search that goes on to the next folder (a library found in its second folder
    // is the ordinary case): a detail, at level 1. A search that finds nothing says so in a
    // warning of its own.
    ZEL_LOG(ETWLogging::LevelNormal, u"Ostrand::PathSearch::checkIfExists",
            u"File does not exist. (%ls)", DisplayPath(path).c_str());
    return false;
}

}  // namespace Ostrand
