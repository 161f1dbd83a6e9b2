// A fixture /proc tree and a hand-advanced clock for the performance, memory and drive tests:
// the layer reads through them for the duration of a test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "perf/Sources.h"
#include "support/MachineRootFixture.h"

namespace perftest {

inline uint64_t gNow = 0;
inline uint64_t FakeNow() {
    return gNow;
}

class PerfTreeTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        proc_ = root() + "/fixture-proc";
        sys_ = root() + "/fixture-sys";
        std::filesystem::create_directories(proc_);
        std::filesystem::create_directories(sys_);
        gNow = 5'000'000'000ull;
        win32::perf::SetSources({.procRoot = proc_,
                                 .sysRoot = sys_,
                                 .nowNanoseconds = &FakeNow,
                                 .clockTicks = 100,
                                 .pageSize = 4096});
    }
    void TearDown() override { win32::perf::ResetSources(); }

    void Write(const std::string& relative, const std::string& text) {
        const std::filesystem::path path = proc_ + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // A process folder: its stat line (utime and stime in ticks, rss in pages) and, when
    // `program` is not empty, the exe link.
    void Process(int pid, const std::string& comm, uint64_t utime, uint64_t stime, int64_t rss,
                 const std::string& program = "") {
        std::string line = std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 0 0 0 0 0 " +
                           std::to_string(utime) + " " + std::to_string(stime) +
                           " 0 0 20 0 1 0 777 1000000 " + std::to_string(rss) + " 0\n";
        Write(std::to_string(pid) + "/stat", line);
        const std::string link = proc_ + "/" + std::to_string(pid) + "/exe";
        std::filesystem::remove(link);
        if (!program.empty()) {
            std::filesystem::create_symlink(program, link);
        }
    }
    void Advance(uint64_t milliseconds) { gNow += milliseconds * 1'000'000ull; }
    // A file under the fixture /sys tree.
    void WriteSys(const std::string& relative, const std::string& text) {
        const std::filesystem::path path = sys_ + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    void SetLanguage(const char* id) {
        std::filesystem::create_directories(root() + "/machine");
        std::ofstream(root() + "/machine/language.ini") << "[Language]\nUILanguage=" << id << "\n";
    }

    const std::string& proc() const { return proc_; }
    const std::string& sys() const { return sys_; }

private:
    std::string proc_;
    std::string sys_;
};

}  // namespace perftest
