/*
 * Counts the bytes admitted to one file and checks each request against the size limit and against
 * the volume's free space less the reserve. Only Admit adds to the count.
 */
#include "modules/vault/update/WriteAllowance.h"

#include <winhttp.h>

#include <algorithm>

namespace Messaging {

namespace {

// The platform layer's default, for a machine whose settings cannot be read.
constexpr ULONGLONG kDefaultDownloadSizeLimit = 256ull * 1024 * 1024;

}  // namespace

ULONGLONG DownloadSizeLimit() {
    ZEL_DOWNLOAD_LIMITS limits{};
    return ZelGetDownloadLimits(&limits) ? limits.MaxBytes : kDefaultDownloadSizeLimit;
}

WriteAllowance::WriteAllowance(std::shared_ptr<Utilities::ZelFileSystem> fileSystem,
                               std::u16string path, ULONGLONG maxBytes)
    : fileSystem_(std::move(fileSystem)), path_(std::move(path)), maxBytes_(maxBytes) {}

DWORD WriteAllowance::Check(ULONGLONG toWrite) const {
    // Written as a subtraction so written_ plus toWrite never overflows. Example: maxBytes_ 100,
    // written_ 60 and toWrite 50 give 60 > 50, so the request is refused.
    if (toWrite > maxBytes_ || written_ > maxBytes_ - toWrite) {
        return ERROR_FILE_TOO_LARGE;
    }
    ULONGLONG free = 0;
    // Free space below the reserve is tested first, so the subtraction cannot wrap.
    if (!fileSystem_ || !fileSystem_->GetFreeSpace(path_, free) || free < kFreeSpaceReserve ||
        free - kFreeSpaceReserve < toWrite) {
        return ERROR_DISK_FULL;
    }
    return ERROR_SUCCESS;
}

ULONGLONG WriteAllowance::Remaining() const {
    ULONGLONG free = 0;
    if (written_ >= maxBytes_ || !fileSystem_ || !fileSystem_->GetFreeSpace(path_, free) ||
        free <= kFreeSpaceReserve) {
        return 0;
    }
    return std::min(maxBytes_ - written_, free - kFreeSpaceReserve);
}

DWORD WriteAllowance::Admit(ULONGLONG count) {
    const DWORD error = Check(count);
    if (error == ERROR_SUCCESS) {
        written_ += count;
    }
    return error;
}

DWORD WriteAllowance::AdmitTotal(ULONGLONG total) {
    // Checks only the part beyond what is already counted, and counts nothing. A total at or below
    // written_ succeeds without reading the disk.
    return total > written_ ? Check(total - written_) : ERROR_SUCCESS;
}

}  // namespace Messaging
