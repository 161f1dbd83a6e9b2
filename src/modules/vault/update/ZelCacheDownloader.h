// Fetches the compressed vault file a digest names into a temporary file, unpacks it, and
// clears the update's temporary files afterwards. The link is checked before anything goes on
// the wire.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "messaging/product/ZelFileSystem.h"
#include "modules/vault/update/WriteAllowance.h"
#include "modules/vault/update/ZelHttpAsyncAgent.h"
#include "modules/vault/update/ZlibWrapper.h"

namespace Messaging {

// The one allowed vault host: the host must be it or end with "." and it.
inline constexpr char16_t kAllowedVaultHost[] = u"quillon";
// Bytes unpacked (or packed) per step: 64 KiB, so a large vault unpacks in few system calls
// (128-byte steps made the whole update less than half as fast as curl | gunzip).
inline constexpr unsigned kGzipChunkBytes = 64 * 1024;

class ZelCacheDownloader {
public:
    ZelCacheDownloader(std::shared_ptr<Utilities::ZelFileSystem> fileSystem,
                       std::shared_ptr<ZelHttpAsyncAgent> agent, std::shared_ptr<ZlibWrapper> zlib);
    virtual ~ZelCacheDownloader() = default;

    // 0 when the server's file is in the agent's temporary file; 87 for an empty or refused
    // URL (nothing sent); else the agent's result (status, WinHTTP, file or abort error, or the
    // refusal of a body past the machine's download limits or the volume's free space).
    virtual DWORD Download(const std::u16string& url);
    // Ends a running transfer early (see ZelHttpAsyncAgent::Abort).
    virtual void Abort();
    // https (by the parsed scheme) to the allowed host or a name below it.
    virtual bool IsValidDownloadLink(const std::u16string& url);
    virtual DWORD CompressFile(const std::u16string& source, const std::u16string& target);
    // 0, or zlib's error number for a damaged or cut-short gzip stream (a file that is not gzip
    // is copied as it is), ERROR_FILE_TOO_LARGE past the machine's download size limit,
    // ERROR_DISK_FULL when the volume would keep too little free, or the Win32 error of the
    // target.
    virtual DWORD DecompressFile(const std::u16string& source, const std::u16string& target);
    virtual void GetDownloadedFilePath(std::u16string& path);
    // Removes the Temp folder with everything in it.
    virtual void DeleteTemp();

private:
    std::shared_ptr<Utilities::ZelFileSystem> fileSystem_;
    std::shared_ptr<ZelHttpAsyncAgent> agent_;
    std::shared_ptr<ZlibWrapper> zlib_;
};

}  // namespace Messaging
