/*
 * Reads and edits INI-style profile files held as a list of parsed lines, each keeping the bytes
 * it was read with, so lines that are not changed are written back exactly as they were. Load
 * splits a file into Lines through ParseAll and Parse. FindSection, SectionEnd and FindKey find
 * entries by names compared with ASCII case folding, and ReadValue, SectionNames and KeyNames
 * answer from that list. WriteEntry checks its input, takes an exclusive flock, reads the file
 * again through the locked descriptor, lets Apply add, replace or delete one entry, and writes
 * every line out with CRLF ends. EncodeStruct and DecodeStruct turn binary data into hex text with
 * a trailing one-byte sum, and back.
 */
#include "profile/Profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "file/FdIo.h"
#include "file/Paths.h"
#include "knownfolders/KnownFolders.h"

namespace win32::profile {
namespace {

// Only ASCII A to Z are folded, so other letters compare exactly; for example u'K' (0x4B) + 32
// gives 0x6B, which is u'k'.
char16_t Lower(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

// The sizes are compared first so std::equal never reads past the end of b; "Boot" matches "BOOT",
// but "Boot " does not match "Boot", which is why callers trim names first.
bool SameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return Lower(x) == Lower(y); });
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

// Strips the characters IsBlank accepts from both ends, and an all-blank input gives an empty
// view. The result points into the caller's string, which must outlive it; Parse keeps `text`
// alive for this reason.
std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// One line of the file: its bytes as read (without the line end) and what it means.
struct Line {
    // Written back unchanged by WriteReplacement; only lines that Apply builds get new bytes.
    std::string raw;
    // Other covers blank lines, lines starting with ';', and lines that neither start with '[' nor
    // contain '='.
    enum class Kind { Other, Section, Key } kind = Kind::Other;
    std::u16string name;   // section or key name, trimmed
    std::u16string value;  // key value, trimmed
};

// In the fallback each byte becomes one char16_t of the same value, so the byte 0xE9 reads as
// U+00E9 and names on such lines still compare.
std::u16string Decode(const std::string& bytes) {
    auto text = Utf8ToUtf16(bytes);
    if (text.ok()) {
        return std::move(text.value);
    }
    // Not UTF-8: read byte by byte so the line still parses; it is written back unchanged.
    return std::u16string(bytes.begin(), bytes.end());
}

// The raw bytes are kept whatever the kind, while classification uses the decoded and trimmed
// text.
Line Parse(std::string raw) {
    Line line;
    line.raw = std::move(raw);
    const std::u16string text = Decode(line.raw);
    const std::u16string_view t = Trim(text);
    // A blank line or a ';' comment stays Other, with no name or value.
    if (t.empty() || t.front() == u';') {
        return line;
    }
    if (t.front() == u'[') {
        // The name runs from after '[' to the first ']', or to the end when there is none; text
        // after ']' is ignored. For "[ Boot ] x", close is 7 and substr(1, 6) is " Boot ", which
        // trims to "Boot". For "[abc", the name is "abc".
        const size_t close = t.find(u']');
        line.kind = Line::Kind::Section;
        line.name =
            Trim(t.substr(1, close == std::u16string_view::npos ? t.size() - 1 : close - 1));
        return line;
    }
    // The first '=' splits the line, so "a=b=c" gives the name "a" and the value "b=c".
    const size_t eq = t.find(u'=');
    if (eq == std::u16string_view::npos) {
        return line;
    }
    line.kind = Line::Kind::Key;
    line.name = Trim(t.substr(0, eq));
    line.value = Trim(t.substr(eq + 1));
    return line;
}

// Splits on '\n' and drops one '\r' before it, so CRLF and LF files parse alike. A final line end
// adds no empty line: for "a\r\nb\n", the lines are "a" and "b", and start reaches 5, which is the
// size. Empty content gives no lines.
std::vector<Line> ParseAll(const std::string& content) {
    std::vector<Line> lines;
    size_t start = 0;
    // A UTF-8 byte-order mark is not part of the first line.
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        start = 3;
    }
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            end = content.size();
        }
        std::string raw = content.substr(start, end - start);
        if (!raw.empty() && raw.back() == '\r') {
            raw.pop_back();
        }
        lines.push_back(Parse(std::move(raw)));
        start = end + 1;
    }
    return lines;
}

// A missing file becomes ERROR_FILE_NOT_FOUND, and other open failures are mapped from errno. The
// descriptor is closed before the read's result is checked, so both paths release it.
Result<std::vector<Line>> Load(const std::string& path) {
    const int fd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return Result<std::vector<Line>>::Fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND
                                                               : Win32ErrorFromErrno(errno));
    }
    auto content = ReadAll(fd);
    ::close(fd);
    if (!content.ok()) {
        return Result<std::vector<Line>>::Fail(content.error);
    }
    return Result<std::vector<Line>>::Ok(ParseAll(content.value));
}

// Index of the first line of the first section with this name, or npos.
size_t FindSection(const std::vector<Line>& lines, std::u16string_view section) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind == Line::Kind::Section && SameName(lines[i].name, section)) {
            return i;
        }
    }
    return std::string::npos;
}

// One past the last line of the section that starts at `header`.
size_t SectionEnd(const std::vector<Line>& lines, size_t header) {
    // Lines before the first header belong to no section, and a section also ends at the end of
    // the file.
    size_t i = header + 1;
    while (i < lines.size() && lines[i].kind != Line::Kind::Section) {
        ++i;
    }
    return i;
}

// Searches only from the header to SectionEnd; the first matching key wins over later duplicates.
size_t FindKey(const std::vector<Line>& lines, size_t header, std::u16string_view key) {
    const size_t end = SectionEnd(lines, header);
    for (size_t i = header + 1; i < end; ++i) {
        if (lines[i].kind == Line::Kind::Key && SameName(lines[i].name, key)) {
            return i;
        }
    }
    return std::string::npos;
}

// Removes one pair of matching quotes: 'x' with single quotes gives x, a double quote followed by
// x and a single quote stays unchanged, and a lone quote stays because the size must be at least
// 2.
std::u16string Unquote(std::u16string_view v) {
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return std::u16string(v);
}

bool HasLineBreak(std::u16string_view s) {
    return s.find_first_of(u"\r\n") != std::u16string_view::npos;
}

// Applies one change; false when nothing changed.
bool Apply(std::vector<Line>& lines, std::u16string_view section,
           std::optional<std::u16string_view> key, std::optional<std::u16string_view> value,
           const std::string& newLine) {
    // There are three modes. With no key, the whole section is deleted from its header up to
    // SectionEnd. With a key but no value, the first matching key line is deleted. With both,
    // newLine replaces that line or is added. False means there was nothing to delete, and
    // WriteEntry then leaves the file untouched.
    const size_t header = FindSection(lines, section);
    if (!key) {
        if (header == std::string::npos) {
            return false;
        }
        // Only the first section of that name is removed, along with its comments and blank lines.
        lines.erase(lines.begin() + static_cast<ptrdiff_t>(header),
                    lines.begin() + static_cast<ptrdiff_t>(SectionEnd(lines, header)));
        return true;
    }
    const size_t at =
        header == std::string::npos ? std::string::npos : FindKey(lines, header, *key);
    if (!value) {
        if (at == std::string::npos) {
            return false;
        }
        lines.erase(lines.begin() + static_cast<ptrdiff_t>(at));
        return true;
    }
    if (at != std::string::npos) {
        // The old line's spacing and quoting are lost; the line becomes newLine exactly.
        lines[at] = Parse(newLine);
        return true;
    }
    // A missing section is appended at the end of the file, with the key under it.
    if (header == std::string::npos) {
        auto name = Utf16ToUtf8(section);
        // WriteEntry checked the section's conversion before building newLine, so value holds the
        // converted name here.
        lines.push_back(Parse("[" + name.value + "]"));
        lines.push_back(Parse(newLine));
        return true;
    }
    // After the section's last non-blank line, so blank lines between sections stay.
    size_t insertAt = SectionEnd(lines, header);
    while (insertAt > header + 1 && Trim(Decode(lines[insertAt - 1].raw)).empty()) {
        --insertAt;
    }
    lines.insert(lines.begin() + static_cast<ptrdiff_t>(insertAt), Parse(newLine));
    return true;
}

// Every line, the last one included, ends in CRLF, and an empty list writes an empty file. The
// byte-order mark that ParseAll skipped is not written back.
DWORD WriteReplacement(const std::string& path, const std::vector<Line>& lines, mode_t mode) {
    std::string content;
    for (const Line& line : lines) {
        content += line.raw;
        content += "\r\n";
    }
    return ReplaceFileAtomically(
        path, mode, [&](int fd) { return WriteAll(fd, content.data(), content.size()); });
}

}  // namespace

// A null name means win.ini. A name with '/' or '\' is taken as a path through ToLinuxPath; any
// other name is joined to WindowsFolder(forWrite). A folder error is reported before a failed name
// conversion, which gives ERROR_INVALID_NAME.
Result<std::string> ProfilePath(const char16_t* fileName, bool forWrite) {
    const std::u16string_view name = fileName == nullptr ? u"win.ini" : fileName;
    if (name.find_first_of(u"/\\") != std::u16string_view::npos) {
        return ToLinuxPath(name);
    }
    if (name.empty()) {
        return Result<std::string>::Fail(ERROR_INVALID_PARAMETER);
    }
    auto folder = WindowsFolder(forWrite);
    auto narrow = Utf16ToUtf8(name);
    if (!folder.ok() || !narrow.ok()) {
        return Result<std::string>::Fail(!folder.ok() ? folder.error : ERROR_INVALID_NAME);
    }
    return Result<std::string>::Ok(folder.value + "/" + narrow.value);
}

// A missing section and a missing key both give ERROR_FILE_NOT_FOUND, the same error Load gives
// for a missing file.
Result<std::u16string> ReadValue(const std::string& path, std::u16string_view section,
                                 std::u16string_view key) {
    auto lines = Load(path);
    if (!lines.ok()) {
        return Result<std::u16string>::Fail(lines.error);
    }
    const size_t header = FindSection(lines.value, section);
    const size_t at = header == std::string::npos ? header : FindKey(lines.value, header, key);
    if (at == std::string::npos) {
        return Result<std::u16string>::Fail(ERROR_FILE_NOT_FOUND);
    }
    return Result<std::u16string>::Ok(Unquote(lines.value[at].value));
}

// Names keep file order and their first spelling; later names that differ only in ASCII case are
// dropped.
Result<std::vector<std::u16string>> SectionNames(const std::string& path) {
    using R = Result<std::vector<std::u16string>>;
    auto lines = Load(path);
    if (!lines.ok()) {
        return R::Fail(lines.error);
    }
    std::vector<std::u16string> names;
    for (const Line& line : lines.value) {
        if (line.kind == Line::Kind::Section &&
            std::none_of(names.begin(), names.end(),
                         [&](const auto& n) { return SameName(n, line.name); })) {
            names.push_back(line.name);
        }
    }
    return R::Ok(std::move(names));
}

// Lists only the first section of that name; a missing section fails with ERROR_FILE_NOT_FOUND,
// while an empty one gives an empty list.
Result<std::vector<std::u16string>> KeyNames(const std::string& path, std::u16string_view section) {
    using R = Result<std::vector<std::u16string>>;
    auto lines = Load(path);
    if (!lines.ok()) {
        return R::Fail(lines.error);
    }
    std::vector<std::u16string> names;
    const size_t header = FindSection(lines.value, section);
    if (header == std::string::npos) {
        return R::Fail(ERROR_FILE_NOT_FOUND);
    }
    const size_t end = SectionEnd(lines.value, header);
    for (size_t i = header + 1; i < end; ++i) {
        const Line& line = lines.value[i];
        if (line.kind == Line::Kind::Key &&
            std::none_of(names.begin(), names.end(),
                         [&](const auto& n) { return SameName(n, line.name); })) {
            names.push_back(line.name);
        }
    }
    return R::Ok(std::move(names));
}

DWORD WriteEntry(const std::string& path, std::u16string_view section,
                 std::optional<std::u16string_view> key, std::optional<std::u16string_view> value) {
    // These would change how the written file parses: a key "a=b" would read back as the key "a",
    // and a ']' in a section name would cut the name short. A key that is blank after trimming
    // could not be found again.
    if (HasLineBreak(section) || section.find(u']') != std::u16string_view::npos ||
        (key && (HasLineBreak(*key) || key->find(u'=') != std::u16string_view::npos ||
                 Trim(*key).empty())) ||
        (value && HasLineBreak(*value))) {
        return ERROR_INVALID_PARAMETER;
    }
    std::string newLine;
    // Names are converted before anything is locked, so a text that is not valid UTF-16 never
    // touches the file.
    if (key && value) {
        auto k = Utf16ToUtf8(*key);
        auto v = Utf16ToUtf8(*value);
        if (!k.ok() || !v.ok() || !Utf16ToUtf8(section).ok()) {
            return ERROR_NO_UNICODE_TRANSLATION;
        }
        newLine = k.value + "=" + v.value;
    }
    // Each attempt restarts only when another writer replaced the file between our open and our
    // lock; after 100 such races the write gives up with ERROR_SHARING_VIOLATION.
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct stat before {};
        // A regular file without the owner's write bit is refused before opening. If stat fails,
        // for example because the file is missing, the code goes on and the open creates the file.
        if (::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode) &&
            !(before.st_mode & S_IWUSR)) {
            return ERROR_ACCESS_DENIED;  // the read-only attribute
        }
        const int fd =
            RetryOnEintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); });
        if (fd < 0) {
            return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno);
        }
        DWORD err = ERROR_SUCCESS;
        bool retry = false;
        // The exclusive lock lasts until the descriptor is closed after the write, so reading,
        // applying and writing are one step for writers that flock this path.
        if (RetryOnEintr([&] { return ::flock(fd, LOCK_EX); }) != 0) {
            err = Win32ErrorFromErrno(errno);
        } else {
            // A writer that held the lock before us may have renamed a new file over the path;
            // then our descriptor names the old file and we start again with the new one.
            struct stat locked {};
            struct stat current {};
            // A failed fstat or stat also leads to a retry, which covers a path deleted after our
            // open.
            if (::fstat(fd, &locked) != 0 || ::stat(path.c_str(), &current) != 0 ||
                locked.st_ino != current.st_ino || locked.st_dev != current.st_dev) {
                retry = true;
            } else {
                // Reads through the locked descriptor, so the content is the version the lock
                // covers.
                auto content = ReadAll(fd);
                if (!content.ok()) {
                    err = content.error;
                } else {
                    std::vector<Line> lines = ParseAll(content.value);
                    // When Apply changes nothing, the file is not rewritten and err stays
                    // ERROR_SUCCESS.
                    if (Apply(lines, section, key, value, newLine)) {
                        // The new file takes the mode bits of the file that was locked.
                        err = WriteReplacement(path, lines, locked.st_mode);
                    }
                }
            }
        }
        ::close(fd);
        if (!retry) {
            return err;
        }
    }
    return ERROR_SHARING_VIOLATION;
}

// Writes two uppercase hex digits per byte, then the byte sum modulo 256. For the bytes 01 and FF,
// the text is "01FF" and the sum (1 + 255) & 0xFF = 00 is added, giving "01FF00". Empty data gives
// "00".
std::u16string EncodeStruct(const uint8_t* data, size_t size) {
    static const char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string text;
    text.reserve(size * 2 + 2);
    uint8_t sum = 0;
    for (size_t i = 0; i <= size; ++i) {
        const uint8_t b = i < size ? data[i] : sum;
        sum = static_cast<uint8_t>(sum + b);
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0xF]);
    }
    return text;
}

// The text must be exactly 2 * size + 2 digits; both hex cases are accepted and the trailing sum
// must match. out is written only after every check passes, so a failed decode leaves it
// unchanged. "01FF00" with size 2 gives 01 and FF.
DWORD DecodeStruct(std::u16string_view text, uint8_t* out, size_t size) {
    if (text.size() != size * 2 + 2) {
        return ERROR_BAD_LENGTH;
    }
    const auto digit = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9')
            return c - u'0';
        if (c >= u'A' && c <= u'F')
            return c - u'A' + 10;
        if (c >= u'a' && c <= u'f')
            return c - u'a' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes(size + 1);
    for (size_t i = 0; i <= size; ++i) {
        const int hi = digit(text[2 * i]);
        const int lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return ERROR_INVALID_DATA;
        }
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    if (sum != bytes[size]) {
        return ERROR_INVALID_DATA;
    }
    std::copy(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(size), out);
    return ERROR_SUCCESS;
}

}  // namespace win32::profile
