// Contract tests of shared memory sections.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <windows.h>

#include "support/ForkedProcess.h"
#include "support/MachineRootFixture.h"
#include "support/SmallDisk.h"

namespace {

using zeltest::ForkedProcess;

class SectionTest : public zeltest::MachineTest {};

// The section is 8192 bytes and mapped with length 0, which maps it to its end; the child maps
// only its first 4096 bytes, enough for both strings at offsets 0 and 100.
TEST_F(SectionTest, NamedSectionIsSharedWithAnotherProcess) {
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192,
                                        u"Global\\ZelShared");
    ASSERT_NE(section, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "from parent");

    // The child reaches the section only by its name; exit code 1 means the name was not found, 2
    // that the view failed or lacked the parent's text, and 3 that unmapping or closing failed.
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
    // The child's write at offset 100 shows up in the parent's view, so both views reach the same
    // memory.
    EXPECT_STREQ(view + 100, "from child");

    // A view keeps the section alive after its handle is closed.
    ASSERT_TRUE(CloseHandle(section));
    HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\ZelShared");
    ASSERT_NE(again, nullptr);
    // The second handle is closed before the unmap, so after it nothing holds the section and its
    // name must be gone.
    CloseHandle(again);
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\ZelShared"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Each bad view of this unnamed read-only 4096-byte section must return null and set the listed
// error.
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
    // A section with no file behind it needs a size, so a maximum size of 0 is refused.
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A file handle in place of INVALID_HANDLE_VALUE, here the bare value 8, must be answered with
    // ERROR_NOT_SUPPORTED.
    EXPECT_EQ(CreateFileMappingW(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(8)), nullptr,
                                 PAGE_READWRITE, 0, 4096, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // The address of a local variable is not the base of any view.
    EXPECT_FALSE(UnmapViewOfFile(&section));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    // A section cannot be waited on, so the wait fails with ERROR_INVALID_HANDLE.
    EXPECT_EQ(WaitForSingleObject(section, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(section);
}

// 256 KiB, small enough to be made on the 4 MiB disk before it is filled.
constexpr DWORD kSectionBytes = 256 * 1024;

// A named object's file (a section's memory with it) gets its space when it is made, so a view
// is written through on a volume that filled up since; once the volume is full, a new object is
// refused with ERROR_DISK_FULL instead of faulting whoever first touches it.
TEST_F(SectionTest, NamedObjectsTakeTheirSpaceWhenMadeAndAFullVolumeRefusesThem) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small disk";
    }
    const std::string disk = root() + "/disk";
    // The lambda's result becomes status: 0 is success, and each failing step returns its own
    // number from 1 to 5.
    const int status = zeltest::OnASmallDisk(disk, "4m", [&] {
        HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            kSectionBytes, u"Global\\ZelRoomy");
        if (section == nullptr) {
            return 1;
        }
        // Its file holds every byte of the section already.
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(disk + "/kernel/objects")) {
            // A file at least as large as the section whose allocated blocks (st_blocks counts
            // 512-byte units) cover less than its size is sparse; for example 262144 bytes with 8
            // blocks gives 4096 < 262144 and returns 2.
            struct stat st {};
            if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0 &&
                st.st_size >= off_t(kSectionBytes) &&
                uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size)) {
                return 2;
            }
        }
        zeltest::FillVolume(disk);
        // The view is mapped after the volume is full and then written whole; without space taken
        // at creation that write would fault and end the child by a signal.
        auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (view == nullptr) {
            return 3;
        }
        std::memset(view, 'x', kSectionBytes);
        UnmapViewOfFile(view);
        const struct {
            const char* what;
            HANDLE (*create)();
        } cases[] = {
            {"a mutex", [] { return CreateMutexW(nullptr, FALSE, u"Global\\ZelFullMutex"); }},
            {"an event",
             [] { return CreateEventW(nullptr, TRUE, FALSE, u"Global\\ZelFullEvent"); }},
            {"a section",
             [] {
                 return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           kSectionBytes, u"Global\\ZelFullSection");
             }},
        };
        int failed = 0;
        for (const auto& c : cases) {
            // Clearing the error first keeps a leftover ERROR_DISK_FULL from passing a case.
            SetLastError(0);
            HANDLE object = c.create();
            if (object != nullptr || GetLastError() != ERROR_DISK_FULL) {
                std::fprintf(stderr, "%s: %p, error %u\n", c.what, object,
                             unsigned(GetLastError()));
                // Every case is tried and reported on stderr even after one fails; the result
                // stays 4 however many failed.
                failed = 4;
            }
        }
        return CloseHandle(section) ? failed : 5;
    });
    if (status == zeltest::kCannotMount) {
        GTEST_SKIP() << "cannot mount a small disk here";
    }
    EXPECT_EQ(status, 0) << "128 + N: signal N ended the child";
}

}  // namespace
