/*
 * Downloads a vault through the HTTP agent into a temporary file and converts files between gzip
 * and plain form through the zlib wrapper. Download checks the link before opening a session, then
 * gives the agent the temporary path and a WriteAllowance, so the body's size is bounded as it
 * arrives. DecompressFile bounds the unpacked file the same way, chunk by chunk.
 * GetDownloadedFilePath reads back the agent's path, and DeleteTemp removes the temporary folder.
 */
#include "modules/vault/update/ZelCacheDownloader.h"

#include <fileapi.h>
#include <handleapi.h>

#include "diagnostics/ETWLogging.h"
#include "foundation/FileSystemFunctions.h"
#include "foundation/HelperFunctions.h"
#include "foundation/com/UniqueHandle.h"
#include "foundation/url/Url.h"

namespace Messaging {

namespace {

// Accepts an exact match, or a name ending in "." plus the allowed host with at least one
// character before the dot. So "a." plus the host passes, while the host with a letter prepended
// fails. Characters are compared as they are, with no case folding.
bool IsAllowedHost(const std::u16string& host) {
    const std::u16string allowed = kAllowedVaultHost;
    if (host == allowed) {
        return true;
    }
    const std::u16string suffix = u"." + allowed;
    return host.size() > suffix.size() &&
           host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

ZelCacheDownloader::ZelCacheDownloader(std::shared_ptr<Utilities::ZelFileSystem> fileSystem,
                                       std::shared_ptr<ZelHttpAsyncAgent> agent,
                                       std::shared_ptr<ZlibWrapper> zlib)
    : fileSystem_(std::move(fileSystem)), agent_(std::move(agent)), zlib_(std::move(zlib)) {}

DWORD ZelCacheDownloader::Download(const std::u16string& url) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheDownloader::Download";
    if (url.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Empty input passed to download %s", url);
        return ERROR_INVALID_PARAMETER;
    }
    if (!IsValidDownloadLink(url)) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Invalid input passed to download %s", url);
        return ERROR_INVALID_PARAMETER;
    }
    if (const DWORD error = agent_->OpenSession(); error != ERROR_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to initialize the http module %d",
                error);
        return error;
    }
    const std::u16string file = fileSystem_->CreateTempFile();
    // The path and the allowance are set before Get, so the body goes to this file and is bounded
    // from its first byte.
    agent_->SetFilePath(file);
    agent_->SetWriteAllowance(
        std::make_shared<WriteAllowance>(fileSystem_, file, DownloadSizeLimit()));
    if (agent_->Get(url) != ERROR_SUCCESS) {
        DWORD status = 0;
        // The status code is read only for the log. The returned error is the status call's own
        // result, unless the agent recorded a result of its own.
        DWORD error = agent_->GetStatusCode(status);
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to get the response from server error %d, http status code %d", error,
                status);
        // An abort recorded its own result, which says more than the missing response.
        if (agent_->GetResult() != ERROR_SUCCESS) {
            error = agent_->GetResult();
        }
        return error;
    }
    // Get succeeding only means the request went out; the transfer's outcome is known after
    // completion.
    agent_->WaitForCompletion();
    return agent_->GetResult();
}

void ZelCacheDownloader::Abort() {
    agent_->Abort();
}

bool ZelCacheDownloader::IsValidDownloadLink(const std::u16string& url) {
    Ambertide::CUrlObj<Ambertide::CUrlImpl::WinHttpUrlParser> parsed(url);
    if (!parsed.Parse()) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::ZelCacheDownloader::IsValidDownloadLink",
                u"Failed to parse the download URL %s", url);
        return false;
    }
    // Both must hold: a parsed https scheme and an allowed host. A URL that does not parse is
    // refused before this.
    return parsed.GetScheme() == INTERNET_SCHEME_HTTPS && IsAllowedHost(parsed.GetHostName());
}

DWORD ZelCacheDownloader::DecompressFile(const std::u16string& source,
                                         const std::u16string& target) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheDownloader::DecompressFile";
    gzFile in = zlib_->GzOpen(source, "rb");
    // The gzip open's error is saved at once, because CreateFileW below overwrites the thread's
    // last error.
    const DWORD openError = in == nullptr ? GetLastError() : ERROR_SUCCESS;
    const Ambertide::UniqueHandle<> out(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr,
                                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD result = ERROR_SUCCESS;
    if (in == nullptr || !out) {
        result = in == nullptr ? openError : GetLastError();
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to open or create source and target files %d", result);
    } else {
        // A small download may unpack to far more: the unpacked file has the same bounds.
        WriteAllowance allowance(fileSystem_, target, DownloadSizeLimit());
        char buffer[kGzipChunkBytes];
        for (;;) {
            const int read = zlib_->GzRead(in, buffer, sizeof(buffer));
            int number = Z_OK;
            if (read == 0) {
                // zlib reports a stream cut short only through its error state.
                const char* text = zlib_->GzError(in, &number);
                if (number != Z_OK) {
                    ZEL_LOG(ETWLogging::LevelError, u"Messaging::ZelCacheDownloader::ReadFile",
                            u"Failed to read compressed file error %s, code %d",
                            helper::ToWString(text != nullptr ? text : ""), number);
                    // The zlib error number is returned cast to DWORD; a clean end leaves result
                    // at 0.
                    result = static_cast<DWORD>(number);
                }
                break;
            }
            if (read < 0) {
                const char* text = zlib_->GzError(in, &number);
                ZEL_LOG(ETWLogging::LevelError, u"Messaging::ZelCacheDownloader::ReadFile",
                        u"Failed to read compressed file error %s, code %d",
                        helper::ToWString(text != nullptr ? text : ""), number);
                // When zlib's error state is Z_OK, the negative read count itself becomes the
                // result.
                result = static_cast<DWORD>(number != Z_OK ? number : read);
                break;
            }
            // Each chunk is admitted before it is written, so bytes past the limit never reach the
            // target.
            if (const DWORD refused = allowance.Admit(static_cast<ULONGLONG>(read));
                refused != ERROR_SUCCESS) {
                result = refused;
                ZEL_LOG(ETWLogging::LevelError, kFunction,
                        u"Refused to unpack more than %llu bytes to %s, error %d",
                        allowance.Written(), target, result);
                break;
            }
            DWORD written = 0;
            if (!WriteFile(out.Get(), buffer, static_cast<DWORD>(read), &written, nullptr) ||
                written != static_cast<DWORD>(read)) {
                // A short write can leave the last error at 0, and ERROR_WRITE_FAULT is returned
                // then.
                result = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_WRITE_FAULT;
                ZEL_LOG(ETWLogging::LevelError, kFunction,
                        u"Failed to write downloaded content to the file %s, error %d", target,
                        result);
                break;
            }
        }
    }
    // The target handle closes itself when out leaves scope; only the gzip stream needs closing
    // here.
    if (in != nullptr) {
        zlib_->GzClose(in);
    }
    return result;
}

DWORD ZelCacheDownloader::CompressFile(const std::u16string& source, const std::u16string& target) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheDownloader::CompressFile";
    const Ambertide::UniqueHandle<> in(CreateFileW(source.c_str(), GENERIC_READ, 0, nullptr,
                                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Saved before GzOpen for the same reason as in DecompressFile.
    const DWORD inError = !in ? GetLastError() : ERROR_SUCCESS;
    gzFile out = zlib_->GzOpen(target, "wb");
    DWORD result = ERROR_SUCCESS;
    if (!in || out == nullptr) {
        result = !in ? inError : GetLastError();
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to open or create source and target files %d", result);
    } else {
        char buffer[kGzipChunkBytes];
        for (;;) {
            DWORD read = 0;
            if (!ReadFile(in.Get(), buffer, sizeof(buffer), &read, nullptr)) {
                result = GetLastError();
                ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to read file contents %d",
                        result);
                break;
            }
            // ReadFile succeeds with 0 bytes at end of file, which ends the loop with success.
            if (read == 0) {
                break;
            }
            // GzWrite returns 0 on failure; zlib's error number becomes the result.
            if (zlib_->GzWrite(out, buffer, read) == 0) {
                int number = Z_OK;
                const char* text = zlib_->GzError(out, &number);
                ZEL_LOG(ETWLogging::LevelError, kFunction,
                        u"Failed to write file contents error %s code %d",
                        helper::ToWString(text != nullptr ? text : ""), number);
                result = static_cast<DWORD>(number);
                break;
            }
        }
    }
    // GzClose flushes the remaining compressed data, so its failure fails the call, but an earlier
    // error is kept.
    if (out != nullptr && zlib_->GzClose(out) != Z_OK && result == ERROR_SUCCESS) {
        result = static_cast<DWORD>(Z_ERRNO);  // the last bytes did not reach the file
    }
    return result;
}

void ZelCacheDownloader::GetDownloadedFilePath(std::u16string& path) {
    // Returns whatever path the agent holds, which Download sets to its temporary file.
    path = agent_->GetFilePath();
}

void ZelCacheDownloader::DeleteTemp() {
    const std::u16string folder = fileSystem_->GetZelTempPath();
    // A missing folder is not an error; a failed delete is only logged, and nothing is returned
    // either way.
    if (!Ambertide::DirectoryExists(folder.c_str())) {
        return;
    }
    if (!Ambertide::DeleteDirectoryTree(folder.c_str())) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::ZelCacheDownloader::DeleteTemp",
                u"Failed to delete the zel temp directory %s", folder);
    }
}

}  // namespace Messaging
