// Helpers of the file-area tests: UTF-16 paths under a fresh machine root.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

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

// A socket bound at the path and closed again: an entry nothing can open.
inline void MakeSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::close(fd);
    ASSERT_EQ(bound, 0) << path;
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
