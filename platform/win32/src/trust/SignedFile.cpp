/*
 * Finds a file's signature, either detached beside it or embedded at the end of a script.
 * ReadSignedFile first tries the file's real path with ".sig" appended. If that opens, its raw
 * bytes are the signature and the content is left for the caller to read through the kept
 * descriptor. Otherwise it checks the last 256 KiB for a begin line. It then reads the whole file,
 * up to 16 MiB, decodes the base64 block from the last begin line that starts a line, and keeps
 * the bytes before that line as content. FormatSignatureBlock writes blocks in the layout
 * DecodeBlock accepts. I/O failures give CRYPT_E_FILE_ERROR, and missing or malformed signatures
 * give TRUST_E_NOSIGNATURE.
 */
#include "trust/SignedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>

namespace win32::trust {
namespace {

// A signature block is small; only this much of a file's end is searched for one.
constexpr off_t kBlockSearchBytes = 256 * 1024;
// Scripts with a signature block are read whole; larger files are taken as binaries.
constexpr off_t kMaxScriptBytes = 16 * 1024 * 1024;
// An empty detached signature, or one larger than this, is refused as no signature.
constexpr off_t kMaxSignatureBytes = 1024 * 1024;

// Loops because pread may return fewer bytes than asked. At end of file it stops and shrinks the
// result, so a file that shrank yields fewer bytes instead of an error. For example, with length
// 10, reads of 6 and then 0 bytes give 6 bytes.
Result<std::vector<uint8_t>> ReadRange(int fd, off_t offset, off_t length) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = RetryOnEintr([&] {
            return ::pread(fd, bytes.data() + done, bytes.size() - done,
                           offset + static_cast<off_t>(done));
        });
        if (n < 0) {
            return Result<std::vector<uint8_t>>::Fail(static_cast<DWORD>(CRYPT_E_FILE_ERROR));
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return Result<std::vector<uint8_t>>::Ok(std::move(bytes));
}

// Strips trailing CR, space and tab, so CRLF files and trailing blanks still match the end line
// and the line prefix.
std::string_view TrimLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    return line;
}

// Decodes the block that starts at `text` (its begin line); fails unless it is well formed and
// nothing but blank space follows its end line.
Result<std::vector<uint8_t>> DecodeBlock(std::string_view text) {
    using R = Result<std::vector<uint8_t>>;
    const DWORD bad = static_cast<DWORD>(TRUST_E_NOSIGNATURE);
    std::string base64;
    bool ended = false;
    bool first = true;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        const std::string_view line =
            TrimLine(eol == std::string_view::npos ? text : text.substr(0, eol));
        // When there is no newline, this is the last line and the whole rest is consumed.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (first) {
            first = false;
            continue;  // the begin line
        }
        // Only blank lines may follow the end line, which keeps the block at the very end of the
        // file.
        if (ended) {
            if (!line.empty()) {
                return R::Fail(bad);
            }
            continue;
        }
        if (line == kSignatureBlockEnd) {
            ended = true;
            continue;
        }
        // Every body line must carry the prefix. What follows the prefix is appended unchecked,
        // and the decoder rejects bad characters.
        if (line.substr(0, kSignatureLinePrefix.size()) != kSignatureLinePrefix) {
            return R::Fail(bad);
        }
        base64.append(line.substr(kSignatureLinePrefix.size()));
    }
    // The base64 must form whole 4-character groups. For example, 8 characters give a 6-byte
    // buffer, and two trailing '=' trim it to 4 bytes below.
    if (!ended || base64.empty() || base64.size() % 4 != 0) {
        return R::Fail(bad);
    }
    std::vector<uint8_t> der(base64.size() / 4 * 3);
    const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                  static_cast<int>(base64.size()));
    // EVP_DecodeBlock returns -1 on characters outside the base64 alphabet.
    if (n < 0) {
        return R::Fail(bad);
    }
    size_t length = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = base64.size(); i > 0 && base64[i - 1] == '='; --i) {
        --length;
    }
    der.resize(length);
    return R::Ok(std::move(der));
}

}  // namespace

// Searches backwards so the last begin marker wins. A match not at offset 0 and not right after
// '\n' is mid-line text, so the search goes on from one position before it.
size_t SignatureBlockStart(std::string_view text) {
    size_t at = text.rfind(kSignatureBlockBegin);
    while (at != std::string_view::npos) {
        if (at == 0 || text[at - 1] == '\n') {
            return at;
        }
        at = text.rfind(kSignatureBlockBegin, at - 1);
    }
    return std::string_view::npos;
}

// For a /proc/self/fd path, resolves the link so the ".sig" is looked up beside the real file. A
// readlink failure, or a result that fills the 4096-byte buffer and may be cut short, keeps the
// given path. The kernel's " (deleted)" suffix for unlinked files is removed.
std::string SignatureBasePath(const std::string& path) {
    constexpr std::string_view kFdPrefix = "/proc/self/fd/";
    if (path.compare(0, kFdPrefix.size(), kFdPrefix) != 0) {
        return path;
    }
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
        return path;
    }
    target.resize(static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() &&
        target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        target.resize(target.size() - kDeleted.size());
    }
    return target;
}

Result<SignedFile> ReadSignedFile(const std::string& path) {
    using R = Result<SignedFile>;
    const DWORD fileError = static_cast<DWORD>(CRYPT_E_FILE_ERROR);
    SignedFile file;
    file.fd.reset(RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    struct stat info {};
    // Only regular files are read, since anything else has no fixed size to search.
    if (!file.fd.valid() || ::fstat(file.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return R::Fail(fileError);
    }
    // A detached signature beside the file comes first; otherwise a script carries its own
    // block at its end. (A block elsewhere, or in a file that has a detached signature, is
    // just content: a signed script stored in an archive, say.)
    const std::string signaturePath = SignatureBasePath(path) + ".sig";
    UniqueFd sig(RetryOnEintr([&] { return ::open(signaturePath.c_str(), O_RDONLY | O_CLOEXEC); }));
    // Once a ".sig" opens, its outcome is final. Any fault in it fails with TRUST_E_NOSIGNATURE
    // instead of falling back to an embedded block.
    if (sig.valid()) {
        struct stat sigInfo {};
        if (::fstat(sig.get(), &sigInfo) != 0 || !S_ISREG(sigInfo.st_mode) ||
            sigInfo.st_size == 0 || sigInfo.st_size > kMaxSignatureBytes) {
            return R::Fail(static_cast<DWORD>(TRUST_E_NOSIGNATURE));
        }
        auto der = ReadRange(sig.get(), 0, sigInfo.st_size);
        if (!der.ok()) {
            return R::Fail(static_cast<DWORD>(TRUST_E_NOSIGNATURE));
        }
        file.signature = std::move(der.value);
        return R::Ok(std::move(file));
    }
    // For example, a 300 KiB file is searched from offset 44 KiB. A file under 256 KiB is searched
    // whole.
    const off_t tailStart = std::max<off_t>(0, info.st_size - kBlockSearchBytes);
    auto tail = ReadRange(file.fd.get(), tailStart, info.st_size - tailStart);
    if (!tail.ok()) {
        return R::Fail(tail.error);
    }
    const std::string_view tailText(reinterpret_cast<const char*>(tail.value.data()),
                                    tail.value.size());
    // A block is looked for before the size check, so a large file without a block still reports
    // no signature, and a file over 16 MiB with a block is refused.
    if (SignatureBlockStart(tailText) == std::string_view::npos || info.st_size > kMaxScriptBytes) {
        return R::Fail(static_cast<DWORD>(TRUST_E_NOSIGNATURE));
    }
    // The whole file is read because the content is needed, and because the tail's offsets start
    // at tailStart, not at 0.
    auto whole = ReadRange(file.fd.get(), 0, info.st_size);
    if (!whole.ok()) {
        return R::Fail(whole.error);
    }
    const std::string_view text(reinterpret_cast<const char*>(whole.value.data()),
                                whole.value.size());
    const size_t start = SignatureBlockStart(text);
    if (start == std::string_view::npos) {
        return R::Fail(static_cast<DWORD>(TRUST_E_NOSIGNATURE));
    }
    auto der = DecodeBlock(text.substr(start));
    if (!der.ok()) {
        return R::Fail(static_cast<DWORD>(TRUST_E_NOSIGNATURE));
    }
    file.embedded = true;
    file.signature = std::move(der.value);
    // Content is every byte before the begin line, so the block and its trailing blank lines are
    // left out.
    whole.value.resize(start);
    file.content = std::move(whole.value);
    return R::Ok(std::move(file));
}

// Sized as 4 characters per started 3 bytes, plus one for the NUL that EVP_EncodeBlock writes. For
// example, 100 bytes give 137. The string is then cut to the returned length.
std::string FormatSignatureBlock(const std::vector<uint8_t>& signature) {
    std::string base64(4 * ((signature.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), signature.data(),
                                  static_cast<int>(signature.size()));
    base64.resize(static_cast<size_t>(std::max(n, 0)));
    std::string block;
    block.append(kSignatureBlockBegin).append("\n");
    constexpr size_t kLine = 64;
    // Splits the base64 into prefixed 64-character lines. append clamps the count, so the last
    // line may be shorter. An empty signature yields only begin and end lines, which DecodeBlock
    // refuses.
    for (size_t at = 0; at < base64.size(); at += kLine) {
        block.append(kSignatureLinePrefix).append(base64, at, kLine).append("\n");
    }
    block.append(kSignatureBlockEnd).append("\n");
    return block;
}

}  // namespace win32::trust
