/*
 * Checks that the address-to-module lookup names the running program for both its code and its
 * static data, names the layer's shared library for an exported function, and gives an empty path
 * with ERROR_MOD_NOT_FOUND for null and stack addresses. The expected program path is the
 * /proc/self/exe link, widened unit by unit.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include <windows.h>
#include <zelmodule.h>

#include "module/ModuleFileName.h"

namespace {

std::string ProgramPath() {
    char buffer[4096];
    // One byte is kept spare. A failed or empty read gives an empty string, so the program-path
    // comparison then fails.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::u16string Widen(const std::string& ascii) {
    // Each byte becomes one UTF-16 unit, which is right only for ASCII paths.
    return std::u16string(ascii.begin(), ascii.end());
}

int FunctionInTheProgram() {
    return 7;
}

TEST(ModuleFileNameOfAddressTest, ProgramAddressNamesTheProgram) {
    // A nonzero error is set first, so the check below shows that a successful lookup resets it to
    // 0.
    SetLastError(ERROR_INVALID_DATA);
    const std::u16string path =
        win32::ModuleFileNameOfAddress(reinterpret_cast<const void*>(&FunctionInTheProgram));
    EXPECT_EQ(path, Widen(ProgramPath()));
    EXPECT_EQ(GetLastError(), 0u);
    static const int data = 3;
    EXPECT_EQ(win32::ModuleFileNameOfAddress(&data), path);
}

TEST(ModuleFileNameOfAddressTest, LibraryAddressNamesTheLibrary) {
    const std::u16string path =
        win32::ModuleFileNameOfAddress(reinterpret_cast<const void*>(&GetLastError));
    // 15 is the length of "/libzelwin32.so", so the substr below stays in range.
    ASSERT_GE(path.size(), 15u);
    EXPECT_EQ(path.front(), u'/');
    EXPECT_EQ(path.substr(path.size() - 15), u"/libzelwin32.so");
}

TEST(ModuleFileNameOfAddressTest, AddressOutsideAnyImageIsNotFound) {
    int onTheStack = 0;
    for (const void* address :
         {static_cast<const void*>(nullptr), static_cast<const void*>(&onTheStack)}) {
        SetLastError(0);
        EXPECT_EQ(win32::ModuleFileNameOfAddress(address), u"");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
        EXPECT_EQ(win32::ModuleFileNameOfAddressImpl(address).error,
                  static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }
}

}  // namespace
