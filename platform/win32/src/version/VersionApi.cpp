// The exported version functions.
#include <cstring>

#include "winver.h"

#include "base/ExportGuard.h"
#include "file/Paths.h"
#include "version/OsVersion.h"
#include "version/VersionRecord.h"

namespace {

// The block of a file, or its error: the file's own record, or for the machine's kernel32.dll
// (which no file stands for) a record made from the OS version.
win32::Result<std::vector<uint8_t>> BlockOf(LPCWSTR fileName) {
    using R = win32::Result<std::vector<uint8_t>>;
    // A path that cannot be mapped ends the lookup with the mapping's own error, before any file
    // is opened.
    auto path = win32::ToLinuxPath(fileName);
    if (!path.ok()) {
        return R::Fail(path.error);
    }
    auto record = win32::ReadVersionRecord(path.value);
    // Only a missing file or folder falls back to the built record, and only for the system
    // kernel32.dll path; a kernel file that exists but lacks a record keeps its own error.
    if (!record.ok() &&
        (record.error == ERROR_FILE_NOT_FOUND || record.error == ERROR_PATH_NOT_FOUND) &&
        win32::IsSystemKernelPath(path.value)) {
        auto os = win32::LoadOsVersion();
        if (!os.ok()) {
            return R::Fail(os.error);
        }
        // The descriptor text is parsed like a note read from disk, so the built record goes
        // through the same checks and block layout.
        record = win32::ParseVersionDescriptor(win32::KernelVersionDescriptor(os.value));
    }
    if (!record.ok()) {
        return R::Fail(record.error);
    }
    return R::Ok(win32::BuildVersionBlock(record.value));
}

}  // namespace

// The whole block is built just to learn its size, and SetLastError gets block.error whether or
// not the lookup worked.
WINBASEAPI DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    return win32::GuardExport<DWORD>(0, [&]() -> DWORD {
        // Zeroed before the lookup, so a caller finds 0 even when it fails.
        if (lpdwHandle != nullptr) {
            *lpdwHandle = 0;
        }
        auto block = BlockOf(lptstrFilename);
        SetLastError(block.error);
        return block.ok() ? static_cast<DWORD>(block.value.size()) : 0;
    });
}

// The block is built from the file again rather than kept from the size call, so dwLen must cover
// the size that call reported; a shorter buffer gets ERROR_INSUFFICIENT_BUFFER and nothing is
// copied.
WINBASEAPI BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen,
                                           LPVOID lpData) {
    (void)dwHandle;  // ignored, as on Windows
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (lpData == nullptr) {
            return win32::Finish(ERROR_INVALID_PARAMETER);
        }
        auto block = BlockOf(lptstrFilename);
        if (!block.ok()) {
            return win32::Finish(block.error);
        }
        if (block.value.size() > dwLen) {
            return win32::Finish(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(lpData, block.value.data(), block.value.size());
        return win32::Finish(ERROR_SUCCESS);
    });
}

WINBASEAPI BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer,
                                      PUINT puLen) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        // Outputs are cleared first, so every failure path leaves null and 0 behind.
        if (lplpBuffer != nullptr) {
            *lplpBuffer = nullptr;
        }
        if (puLen != nullptr) {
            *puLen = 0;
        }
        if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr) {
            return win32::Finish(ERROR_INVALID_PARAMETER);
        }
        auto answer = win32::QueryVersionBlock(pBlock, lpSubBlock);
        if (!answer.ok()) {
            return win32::Finish(answer.error);
        }
        *lplpBuffer = const_cast<void*>(answer.value.data);
        if (puLen != nullptr) {
            *puLen = answer.value.length;
        }
        return win32::Finish(ERROR_SUCCESS);
    });
}

WINBASEAPI ULONGLONG WINAPI VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask,
                                                BYTE Condition) {
    // Each of the eight type bits owns a 3-bit field at index*3; e.g. TypeMask 0x2 with Condition
    // 3 on an empty mask sets bits 3 to 5, giving 0x18. Fields of unset type bits keep their old
    // values.
    for (unsigned index = 0; index < 8; ++index) {
        if (TypeMask & (1u << index)) {
            ConditionMask &= ~(ULONGLONG{7} << (index * 3));
            ConditionMask |= ULONGLONG{Condition & 7u} << (index * 3);
        }
    }
    return ConditionMask;
}

WINBASEAPI BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                                          DWORDLONG dwlConditionMask) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (lpVersionInformation == nullptr) {
            return win32::Finish(ERROR_INVALID_PARAMETER);
        }
        // LoadOsVersion runs on every call; when the settings file cannot be read as numbers, its
        // error is returned and no comparison is made.
        auto os = win32::LoadOsVersion();
        if (!os.ok()) {
            return win32::Finish(os.error);
        }
        return win32::Finish(
            win32::VerifyAgainst(os.value, *lpVersionInformation, dwTypeMask, dwlConditionMask));
    });
}
