// Test helper: copies of a built (and build-signed) binary as an installer would leave them,
// signed, unsigned or altered after signing, and a check whether a file's code was loaded.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zeltest {

enum class CopyKind { Signed, Unsigned, ByteChanged };

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` to `path`, making its folder first.
inline void WriteWholeFile(const std::string& path, const std::string& bytes) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The byte a ByteChanged copy flips: one of the compiler's note in the section a loader never
// maps (.comment), so the copy differs from what was signed yet runs as the original would, and
// a check that lets it run sees it run; a byte in the middle of the file may be code or data a
// run reads (the sanitizer's table of globals, in one build's layout). The middle when there is
// no note.
inline size_t ChangeableByte(const std::string& bytes) {
    for (const char* note : {"GCC: (", "clang version"}) {
        if (const size_t at = bytes.rfind(note); at != std::string::npos) {
            return at + 1;
        }
    }
    return bytes.size() / 2;
}

// Copies `source` to `target` (creating its folder). Signed and ByteChanged copies get the
// source's detached signature; ByteChanged then has one byte of its body flipped.
inline std::string CopyBinary(const std::string& source, const std::string& target, CopyKind kind) {
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(target).parent_path());
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    fs::remove(target + ".sig");
    if (kind != CopyKind::Unsigned) {
        fs::copy_file(source + ".sig", target + ".sig", fs::copy_options::overwrite_existing);
    }
    if (kind == CopyKind::ByteChanged) {
        std::string bytes = ReadWholeFile(target);
        bytes[ChangeableByte(bytes)] ^= 0x01;
        WriteWholeFile(target, bytes);
    }
    return target;
}

// The copies a trust check must refuse, for tables of cases.
struct UntrustedCopy {
    const char* what;
    CopyKind kind;
};
inline constexpr UntrustedCopy kUntrustedCopies[] = {{"unsigned copy", CopyKind::Unsigned},
                                                     {"one byte changed", CopyKind::ByteChanged}};

// Whether the file is mapped into this process (its code was loaded).
inline bool IsMappedInProcess(const std::string& path) {
    return ReadWholeFile("/proc/self/maps").find(std::filesystem::canonical(path).string()) !=
           std::string::npos;
}

}  // namespace zeltest
