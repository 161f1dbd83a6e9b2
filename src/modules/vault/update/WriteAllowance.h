// What one file of an update (the download, or the vault unpacked from it) may still take: a
// vault comes from outside, so neither its size nor the disk it fills is its own to decide. The
// file may grow to the machine's download size limit, and never so far that less than a reserve
// of the volume stays free for the rest of the machine.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "messaging/product/ZelFileSystem.h"

namespace Messaging {

// Free space an update always leaves on the volume: the registry, logs and the other programs'
// files go on being written meanwhile.
inline constexpr ULONGLONG kFreeSpaceReserve = 32ull * 1024 * 1024;

// The machine's download size limit (ZelGetDownloadLimits); its default when the machine's
// settings cannot be read.
ULONGLONG DownloadSizeLimit();

class WriteAllowance {
public:
    // path: the file being written (its volume is the one watched); maxBytes: what it may hold.
    WriteAllowance(std::shared_ptr<Utilities::ZelFileSystem> fileSystem, std::u16string path,
                   ULONGLONG maxBytes);
    virtual ~WriteAllowance() = default;

    // Before the file gets count more bytes: 0, and they are counted; ERROR_FILE_TOO_LARGE
    // past the size limit; ERROR_DISK_FULL when the volume would keep less than the reserve free
    // (also when its free space cannot be read).
    DWORD Admit(ULONGLONG count);
    // Before a file of this announced size is written: the same answers for the whole of it.
    DWORD AdmitTotal(ULONGLONG total);

    // The bytes the file may still take: within the size limit, and leaving the reserve free (0
    // when the volume's free space cannot be read).
    ULONGLONG Remaining() const;

    ULONGLONG Written() const { return written_; }
    ULONGLONG MaxBytes() const { return maxBytes_; }

private:
    DWORD Check(ULONGLONG toWrite) const;

    std::shared_ptr<Utilities::ZelFileSystem> fileSystem_;
    std::u16string path_;
    ULONGLONG maxBytes_;
    ULONGLONG written_ = 0;
};

}  // namespace Messaging
