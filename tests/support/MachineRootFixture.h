// Test fixture: a fresh emulated machine in a temporary folder, named by ZEL_MACHINE_ROOT for
// the duration of the test and removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zeltest {

// An environment variable set (or, with nullptr, unset) for the holder's lifetime; the old value
// comes back afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        const char* old = ::getenv(name);
        hadOld_ = old != nullptr;
        if (hadOld_) {
            old_ = old;
        }
        Set(value);
    }
    ~ScopedEnvironment() { Set(hadOld_ ? old_.c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void Set(const char* value) {
        if (value != nullptr) {
            ::setenv(name_.c_str(), value, 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::string old_;
    bool hadOld_ = false;
};

class MachineRoot {
public:
    MachineRoot() : variable_("ZEL_MACHINE_ROOT", nullptr) {
        char templ[] = "/tmp/zel-machine-XXXXXX";
        if (::mkdtemp(templ) != nullptr) {
            path_ = templ;
        }
        variable_.Set(path_.c_str());
    }
    ~MachineRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    MachineRoot(const MachineRoot&) = delete;
    MachineRoot& operator=(const MachineRoot&) = delete;

    const std::string& path() const { return path_; }

private:
    ScopedEnvironment variable_;
    std::string path_;
};

// Base for tests that each need their own machine.
class MachineTest : public ::testing::Test {
protected:
    const std::string& root() const { return machine_.path(); }

private:
    MachineRoot machine_;
};

}  // namespace zeltest
