// Contract tests of shared memory sections.
#include <gtest/gtest.h>

#include <cstring>

#include <windows.h>

#include "support/ForkedProcess.h"
#include "support/MachineRootFixture.h"

namespace {

using zeltest::ForkedProcess;

class SectionTest : public zeltest::MachineTest {};

TEST_F(SectionTest, NamedSectionIsSharedWithAnotherProcess) {
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192,
                                        u"Global\\ZelShared");
    ASSERT_NE(section, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "from parent");

    ForkedProcess reader([](ForkedProcess&) {
        HANDLE s = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"Global\\ZelShared");
        if (s == nullptr) {
            return 1;
        }
        auto* v = static_cast<char*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 4096));
        if (v == nullptr || std::strcmp(v, "from parent") != 0) {
            return 2;
        }
        std::strcpy(v + 100, "from child");
        return UnmapViewOfFile(v) && CloseHandle(s) ? 0 : 3;
    });
    ASSERT_EQ(reader.Join(), 0);
    EXPECT_STREQ(view + 100, "from child");

    // A view keeps the section alive after its handle is closed.
    ASSERT_TRUE(CloseHandle(section));
    HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\ZelShared");
    ASSERT_NE(again, nullptr);
    CloseHandle(again);
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\ZelShared"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SectionTest, BadRequestsAreRefused) {
    HANDLE section =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, nullptr);
    ASSERT_NE(section, nullptr);
    const struct {
        const char* what;
        DWORD access;
        DWORD offset;
        SIZE_T length;
        DWORD error;
    } cases[] = {
        {"write view of a read-only section", FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
        {"view past the end", FILE_MAP_READ, 0, 8192, ERROR_ACCESS_DENIED},
        {"unaligned offset", FILE_MAP_READ, 4096, 0, ERROR_MAPPED_ALIGNMENT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MapViewOfFile(section, c.access, 0, c.offset, c.length), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CreateFileMappingW(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(8)), nullptr,
                                 PAGE_READWRITE, 0, 4096, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(UnmapViewOfFile(&section));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    EXPECT_EQ(WaitForSingleObject(section, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(section);
}

}  // namespace
