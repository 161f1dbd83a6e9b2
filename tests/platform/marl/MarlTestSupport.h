// Helpers of the platform's tests: a machine with COM on the test thread and Marl.so resolved as
// the server of both classes, BSTR and tool helpers.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>
#include <zelmachine.h>
#include <objbase.h>
#include <oleauto.h>

#include "com/Activation.h"
#include "marl.h"
#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"

namespace marltest {

// Owns a BSTR.
struct Bstr {
    explicit Bstr(const char16_t* text = nullptr) : value(text ? SysAllocString(text) : nullptr) {}
    ~Bstr() { SysFreeString(value); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    std::u16string Text() const { return value ? std::u16string(value, SysStringLen(value)) : u""; }
    BSTR value;
};

// The description of the thread's error object ("" when there is none).
inline std::u16string ErrorDescription() {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) {
        return u"";
    }
    Bstr description;
    info->GetDescription(&description.value);
    info->Release();
    return description.Text();
}

inline std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// Runs the marl tool with the arguments; answers its exit code and standard output.
inline int RunTool(const std::vector<std::string>& args, std::string* output = nullptr) {
    return zeltest::RunProgram(ZEL_PATH_marl, args, output);
}

// Runs one test of this binary in a second process on the given machine root, with the text the
// child expects in ZEL_MARL_CHILD_EXPECTS; answers the child's exit status (0: it passed).
inline int RunChildTest(const std::string& test, const std::string& root,
                        const std::string& expects) {
    const std::string command = "ZEL_MARL_CHILD_ROOT='" + root + "' ZEL_MARL_CHILD_EXPECTS='" +
                                expects + "' /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=" + test + " >/dev/null 2>&1";
    return std::system(command.c_str());
}

// In a child started by RunChildTest: switches to the parent's machine and answers the expected
// text; null (the caller skips) when the test runs on its own.
inline const char* EnterChild() {
    const char* expected = std::getenv("ZEL_MARL_CHILD_EXPECTS");
    if (expected != nullptr) {
        // The fixture restores its own machine afterwards.
        ::setenv("ZEL_MACHINE_ROOT", std::getenv("ZEL_MARL_CHILD_ROOT"), 1);
    }
    return expected;
}

// A fresh machine, COM on the test thread, and both classes served by Marl.so.
class MarlTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        // A machine as an installation leaves it (the tool's reading verbs need one).
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        previous_ = win32::SetInprocServerResolverForTests(
            [](REFCLSID) { return win32::Result<std::string>::Ok(ZEL_PATH_Marl); });
    }
    void TearDown() override {
        if (service) {
            service->Release();
        }
        if (cache) {
            cache->Release();
        }
        win32::SetInprocServerResolverForTests(previous_);
        CoUninitialize();
    }
    void CreateObjects() {
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MarlService, nullptr, CLSCTX_ALL, IID_IMarlService,
                                         reinterpret_cast<void**>(&service)));
        ASSERT_EQ(S_OK,
                  CoCreateInstance(CLSID_MarlGenericCacheObject, nullptr, CLSCTX_ALL,
                                   IID_IMarlGenericCacheObject, reinterpret_cast<void**>(&cache)));
    }

    IMarlService* service = nullptr;
    IMarlGenericCacheObject* cache = nullptr;

private:
    win32::InprocServerResolver previous_;
};

}  // namespace marltest
