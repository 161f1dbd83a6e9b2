// Helpers of the file-area tests: UTF-16 paths under a fresh machine root.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <windows.h>

#include "file/Paths.h"
#include "support/MachineRootFixture.h"
#include "support/WideText.h"

namespace filetest {

using zeltest::W;
inline std::string N(const std::u16string& s) {
    return win32::Utf16ToUtf8(s).value;
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A test with its own machine and a work folder "<root>/work" in it.
class FileTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        work_ = root() + "/work";
        ASSERT_EQ(::mkdir(work_.c_str(), 0755), 0);
    }
    std::string Path(const std::string& name) const { return work_ + "/" + name; }
    std::u16string WPath(const std::string& name) const { return W(Path(name)); }

    std::string work_;
};

}  // namespace filetest
