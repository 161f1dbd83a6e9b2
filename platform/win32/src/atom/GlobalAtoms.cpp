// Global atoms of the machine: one file per name under "<machine root>/atoms", so every process
// of the machine sees an atom as soon as one process added it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/ExportGuard.h"
#include "base/UniqueFd.h"
#include "base/text.h"
#include "machine/MachineRoot.h"
#include "winbase.h"

namespace {

constexpr size_t kMaxAtomName = 255;

// The file of an atom: its name without regard to (ASCII) case, hex-encoded so any text makes a
// valid file name.
win32::Result<std::string> AtomFile(LPCWSTR name, ATOM* atom) {
    using R = win32::Result<std::string>;
    if (name == nullptr || name[0] == u'\0') {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    if (name[0] == u'#') {
        return R::Fail(ERROR_NOT_SUPPORTED);
    }
    std::u16string folded(name);
    if (folded.size() > kMaxAtomName) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    uint32_t hash = 2166136261u;
    std::string hex;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (char16_t& c : folded) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
        for (int shift = 12; shift >= 0; shift -= 4) {
            hex.push_back(kDigits[(c >> shift) & 0xF]);
        }
        hash = (hash ^ c) * 16777619u;
    }
    *atom = static_cast<ATOM>(0xC000u + hash % 0x3FFFu);
    auto folder = win32::MachinePath("atoms");
    if (!folder.ok()) {
        return folder;
    }
    return R::Ok(folder.value + "/" + hex);
}

// The atom of `name` after `action` ran on its file: `action` answers a Win32 error, which
// becomes the last error; the atom on success, else 0.
template <typename Action>
ATOM WithAtomFile(LPCWSTR name, Action action) {
    return win32::GuardExport<ATOM>(0, [&]() -> ATOM {
        ATOM atom = 0;
        auto file = AtomFile(name, &atom);
        const DWORD error = file.ok() ? action(file.value) : file.error;
        SetLastError(error);
        return error == ERROR_SUCCESS ? atom : 0;
    });
}

}  // namespace

WINBASEAPI ATOM WINAPI GlobalAddAtomW(LPCWSTR lpString) {
    return WithAtomFile(lpString, [](const std::string& file) -> DWORD {
        const std::string folder = file.substr(0, file.rfind('/'));
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            return win32::Win32ErrorFromErrno(errno);
        }
        win32::UniqueFd fd(win32::RetryOnEintr(
            [&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); }));
        return fd.valid() ? ERROR_SUCCESS : win32::Win32ErrorFromErrno(errno);
    });
}

WINBASEAPI ATOM WINAPI GlobalFindAtomW(LPCWSTR lpString) {
    return WithAtomFile(lpString, [](const std::string& file) -> DWORD {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}
