// The process heap: its handle, its compaction, and large blocks going back to the system when
// they are freed, as Windows' heap gives its large blocks back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/ProcessMemory.h"
#include "windows.h"

namespace {

long ResidentKib() {
    return zeltest::ProcessMemoryKib(::getpid(), "VmRSS");
}

TEST(HeapTest, CompactionOfTheProcessHeapOnly) {
    const struct {
        HANDLE heap;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {GetProcessHeap(), 0, ERROR_SUCCESS},
        {GetProcessHeap(), 1, ERROR_NOT_SUPPORTED},
        {nullptr, 0, ERROR_INVALID_HANDLE},
        {reinterpret_cast<HANDLE>(static_cast<uintptr_t>(4)), 0, ERROR_INVALID_HANDLE},
    };
    ASSERT_NE(GetProcessHeap(), nullptr);
    EXPECT_EQ(GetProcessHeap(), GetProcessHeap());
    for (const auto& c : cases) {
        SetLastError(12345);
        EXPECT_EQ(HeapCompact(c.heap, c.flags), 0u);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

void* Touched(size_t size) {
    void* block = std::malloc(size);
    if (block != nullptr) {
        std::memset(block, 1, size);
    }
    return block;
}

// Blocks of megabytes go back when they are freed, also after one was freed before (which
// makes the C library keep blocks up to that size in its arenas); smaller ones go back when
// the heap is compacted.
TEST(HeapTest, FreedMemoryGoesBackToTheSystem) {
    if (zeltest::kSanitizedMemory) {
        GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine";
    }
    constexpr size_t kMiB = 1u << 20;
    constexpr long kTotalKib = 64 * 1024;
    std::free(Touched(24 * kMiB));
    const long before = ResidentKib();
    std::vector<void*> large;
    for (int i = 0; i < 4; ++i) {
        large.push_back(Touched(16 * kMiB));
        ASSERT_NE(large.back(), nullptr);
    }
    void* fence = Touched(100 * 1024);  // keeps the freed blocks from the top of the heap
    EXPECT_GE(ResidentKib() - before, kTotalKib * 9 / 10);
    for (void* block : large) {
        std::free(block);
    }
    EXPECT_LT(ResidentKib() - before, kTotalKib / 8);

    std::vector<void*> small;
    for (size_t done = 0; done < 64 * kMiB; done += 256 * 1024) {
        small.push_back(Touched(256 * 1024));
        ASSERT_NE(small.back(), nullptr);
    }
    // Every other block is freed, so that no freed run reaches the top of the heap.
    for (size_t i = 0; i < small.size(); i += 2) {
        std::free(small[i]);
    }
    const long holding = ResidentKib();
    EXPECT_EQ(HeapCompact(GetProcessHeap(), 0), 0u);
    EXPECT_GE(holding - ResidentKib(), kTotalKib / 4);
    for (size_t i = 1; i < small.size(); i += 2) {
        std::free(small[i]);
    }
    std::free(fence);
}

}  // namespace
