// Test fixture: a fresh emulated machine in a temporary folder, named by ZEL_MACHINE_ROOT for
// the duration of the test and removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zeltest {

class MachineRoot {
public:
    MachineRoot() {
        char templ[] = "/tmp/zel-machine-XXXXXX";
        if (::mkdtemp(templ) != nullptr) {
            path_ = templ;
        }
        const char* old = ::getenv("ZEL_MACHINE_ROOT");
        hadOld_ = old != nullptr;
        if (hadOld_) {
            old_ = old;
        }
        ::setenv("ZEL_MACHINE_ROOT", path_.c_str(), 1);
    }
    ~MachineRoot() {
        if (hadOld_) {
            ::setenv("ZEL_MACHINE_ROOT", old_.c_str(), 1);
        } else {
            ::unsetenv("ZEL_MACHINE_ROOT");
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    MachineRoot(const MachineRoot&) = delete;
    MachineRoot& operator=(const MachineRoot&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string old_;
    bool hadOld_ = false;
};

// Base for tests that each need their own machine.
class MachineTest : public ::testing::Test {
protected:
    const std::string& root() const { return machine_.path(); }

private:
    MachineRoot machine_;
};

}  // namespace zeltest
