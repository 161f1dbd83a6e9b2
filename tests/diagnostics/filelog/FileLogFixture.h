// A file logger on a fresh machine, with a hand-set local clock and helpers to read its files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <knownfolders.h>
#include <shlobj.h>
#include <windows.h>
#include <zelmachine.h>

#include "diagnostics/filelog/CLogging.h"
#include "foundation/HelperFunctions.h"
#include "foundation/time/testing/FakeClock.h"
#include "support/MachineRootFixture.h"

namespace filelogtest {

// A Windows-style path of the layer as a Linux path.
inline std::filesystem::path LinuxPath(const std::u16string& path) {
    std::string text = helper::ToUTF8(path);
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return std::filesystem::path(text).lexically_normal();
}

inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The UTF-16 text of a log file after its byte-order mark.
inline std::u16string ReadLog(const std::filesystem::path& path) {
    const std::string bytes = ReadBytes(path);
    if (bytes.size() < 2) {
        return {};
    }
    std::u16string text((bytes.size() - 2) / 2, u'\0');
    std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
    return text;
}

class FileLogTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        PWSTR path = nullptr;
        ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, &path), S_OK);
        programData_ = path;
        CoTaskMemFree(path);
        clock_->SetLocalTime({2024, 3, 2, 5, 14, 7, 9, 0});  // 03/05/2024 02:07:09 PM
    }
    std::filesystem::path Logs() const { return LinuxPath(programData_ + u"\\Quillon\\QNLOGS"); }

    std::u16string programData_;
    std::shared_ptr<Ambertide::testing::FakeClock> clock_ =
        std::make_shared<Ambertide::testing::FakeClock>();
};

}  // namespace filelogtest
