/*
 * Reads the product version string from the registry seam; when it cannot, logs an error line and
 * falls back to "0.0".
 */
#include "diagnostics/exception/ProductVersion.h"

#include "diagnostics/ETWLogging.h"

namespace ExceptionReporting {

std::u16string ReadProductVersion(Ostrand::QnRegAPI& registry) {
    constexpr ULONG kBufferBytes = 260;
    char16_t buffer[kBufferBytes / sizeof(char16_t)] = {};
    ULONG bytes = kBufferBytes;
    DWORD type = REG_NONE;
    const LONG status = registry.RegReadValue(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\",
                                              u"Version", &type, buffer, &bytes, 0);
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        ZEL_LOG(ETWLogging::LevelError, u"ExceptionReporting::ReadProductVersion",
                u"Unable to read ZEL version from registry, error %ld", status);
        return u"0.0";
    }
    // On success, bytes holds the size written. It is turned into characters, capped at the buffer
    // and cut at the first NUL. So "1.2" stored with its terminator (8 bytes, 4 characters) gives
    // "1.2".
    const size_t chars = bytes / sizeof(char16_t);
    std::u16string version(buffer, chars < std::size(buffer) ? chars : std::size(buffer));
    return version.substr(0, version.find(u'\0'));
}

}  // namespace ExceptionReporting
