// GlobalMemoryStatusEx over /proc/meminfo.
#include <algorithm>

#include "base/ExportGuard.h"
#include "perf/ProcFiles.h"
#include "perf/Sources.h"
#include "sysinfoapi.h"

WINBASEAPI BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX lpBuffer) {
    // dwLength must equal the struct size exactly before anything is filled.
    if (lpBuffer == nullptr || lpBuffer->dwLength != sizeof(MEMORYSTATUSEX)) {
        return win32::Finish(ERROR_INVALID_PARAMETER);
    }
    return win32::GuardExport<BOOL>(FALSE, [&] {
        auto info = win32::perf::ReadMemInfo(win32::perf::CurrentSources().procRoot);
        if (!info.ok()) {
            return win32::Finish(info.error);
        }
        // 128 TiB, reported as both total and available virtual space.
        constexpr DWORDLONG kUserAddressSpace = 128ull << 40;
        const auto& m = info.value;
        // Available is capped at total so the load below cannot go negative. Example: a total of 8
        // GiB with 2 GiB available gives 100 - 25 = 75; a zero total gives 0.
        const DWORDLONG available = std::min(m.available, m.total);
        lpBuffer->dwMemoryLoad =
            m.total == 0 ? 0 : static_cast<DWORD>(100 - available * 100 / m.total);
        lpBuffer->ullTotalPhys = m.total;
        lpBuffer->ullAvailPhys = available;
        // The page file figures add swap to physical memory.
        lpBuffer->ullTotalPageFile = m.total + m.swapTotal;
        lpBuffer->ullAvailPageFile = available + m.swapFree;
        lpBuffer->ullTotalVirtual = kUserAddressSpace;
        lpBuffer->ullAvailVirtual = kUserAddressSpace;
        lpBuffer->ullAvailExtendedVirtual = 0;
        return win32::Finish(ERROR_SUCCESS);
    });
}
