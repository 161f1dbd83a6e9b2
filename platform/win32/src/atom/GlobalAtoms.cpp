// Global atoms of the machine: one file per name under "<machine root>/atoms", so every process
// of the machine sees an atom as soon as one process added it. The file is named after the
// case-folded name and holds the name as it was first added (UTF-8), which GlobalGetAtomNameW
// answers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/ExportGuard.h"
#include "base/UniqueFd.h"
#include "base/text.h"
#include "machine/MachineRoot.h"
#include "winbase.h"

namespace {

constexpr size_t kMaxAtomName = 255;
constexpr ATOM kFirstStringAtom = 0xC000;

// The atom of a case-folded name: a hash into the string atom range.
ATOM AtomOfFolded(std::u16string_view folded) {
    uint32_t hash = 2166136261u;
    for (char16_t c : folded) {
        hash = (hash ^ c) * 16777619u;
    }
    return static_cast<ATOM>(kFirstStringAtom + hash % 0x3FFFu);
}

// The case-folded name an atom file is named after; empty when the file name is not one.
std::u16string FoldedFromFileName(const std::string& name) {
    std::u16string folded;
    if (name.empty() || name.size() % 4 != 0) {
        return folded;
    }
    for (size_t i = 0; i < name.size(); i += 4) {
        char16_t c = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int digit = win32::HexDigitValue(char16_t(name[i + k]));
            if (digit < 0) {
                return {};
            }
            c = char16_t((c << 4) | digit);
        }
        folded.push_back(c);
    }
    return folded;
}

// The name an atom stands for: "#<number>" for an integer atom, else the name its file holds
// (the folded name when the file is empty).
win32::Result<std::u16string> AtomName(ATOM atom) {
    using R = win32::Result<std::u16string>;
    if (atom == 0) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    if (atom < kFirstStringAtom) {
        const std::string number = "#" + std::to_string(atom);
        return R::Ok(std::u16string(number.begin(), number.end()));
    }
    auto folder = win32::MachinePath("atoms");
    if (!folder.ok()) {
        return R::Fail(folder.error);
    }
    DIR* dir = ::opendir(folder.value.c_str());
    if (dir == nullptr) {
        return R::Fail(ERROR_INVALID_HANDLE);  // no atom was ever added
    }
    std::string found;
    std::u16string folded;
    while (const dirent* entry = ::readdir(dir)) {
        folded = FoldedFromFileName(entry->d_name);
        if (!folded.empty() && AtomOfFolded(folded) == atom) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    if (found.empty()) {
        return R::Fail(ERROR_INVALID_HANDLE);
    }
    win32::UniqueFd fd(win32::RetryOnEintr(
        [&] { return ::open((folder.value + "/" + found).c_str(), O_RDONLY | O_CLOEXEC); }));
    char bytes[4 * kMaxAtomName];
    const ssize_t got =
        fd.valid() ? win32::RetryOnEintr([&] { return ::read(fd.get(), bytes, sizeof bytes); })
                   : -1;
    if (got <= 0) {
        return R::Ok(folded);
    }
    return R::Ok(win32::Utf8ToUtf16Lossy(std::string_view(bytes, size_t(got))));
}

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
    std::string hex;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (char16_t& c : folded) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
        for (int shift = 12; shift >= 0; shift -= 4) {
            hex.push_back(kDigits[(c >> shift) & 0xF]);
        }
    }
    *atom = AtomOfFolded(folded);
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
    return WithAtomFile(lpString, [lpString](const std::string& file) -> DWORD {
        const std::string folder = file.substr(0, file.rfind('/'));
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            return win32::Win32ErrorFromErrno(errno);
        }
        // The first process to add the name records it as written; later adds keep it.
        win32::UniqueFd fd(win32::RetryOnEintr(
            [&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }));
        if (!fd.valid()) {
            return errno == EEXIST ? ERROR_SUCCESS : win32::Win32ErrorFromErrno(errno);
        }
        const std::string name = win32::Utf16ToUtf8Lossy(lpString);
        [[maybe_unused]] const ssize_t written =
            win32::RetryOnEintr([&] { return ::write(fd.get(), name.data(), name.size()); });
        return ERROR_SUCCESS;
    });
}

WINBASEAPI ATOM WINAPI GlobalFindAtomW(LPCWSTR lpString) {
    return WithAtomFile(lpString, [](const std::string& file) -> DWORD {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

WINBASEAPI UINT WINAPI GlobalGetAtomNameW(ATOM nAtom, LPWSTR lpBuffer, int nSize) {
    return win32::GuardExport<UINT>(0, [&]() -> UINT {
        if (lpBuffer == nullptr || nSize <= 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        auto name = AtomName(nAtom);
        if (!name.ok()) {
            lpBuffer[0] = u'\0';
            SetLastError(name.error);
            return 0;
        }
        // A name longer than the buffer is cut to fit, with its terminating NUL.
        const size_t copied = std::min(name.value.size(), size_t(nSize) - 1);
        std::memcpy(lpBuffer, name.value.data(), copied * sizeof(char16_t));
        lpBuffer[copied] = u'\0';
        SetLastError(copied < name.value.size() ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
        return UINT(copied);
    });
}
