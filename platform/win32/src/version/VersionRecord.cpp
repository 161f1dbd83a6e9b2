/*
 * Reads the version record that a 64-bit little-endian ELF file carries in a note, and turns it
 * into a self-contained block that queries are answered from. ReadVersionRecord scans the SHT_NOTE
 * sections for a note of type kNoteType owned by kNoteOwner. That note's descriptor is a run of
 * NUL-terminated "name=value" entries, which ParseVersionDescriptor splits into the record.
 * BuildVersionBlock lays out a header holding a VS_FIXEDFILEINFO, then the translation pairs, then
 * one 4-byte-aligned string entry per translation and string. QueryVersionBlock walks that same
 * layout, so the two must change together.
 */
#include "version/VersionRecord.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "base/text.h"
#include "file/Paths.h"

namespace win32 {
namespace {

constexpr uint32_t kBlockMagic = 0x3142565Au;  // "ZVB1"
constexpr char kNoteOwner[] = "ZelVersion";
constexpr uint32_t kNoteType = 1;
// Note sections larger than 64 KiB are skipped, which bounds the buffer read for each section.
constexpr size_t kMaxNoteSection = 1u << 16;

// Head of a block: totalSize covers the whole block in bytes; translationCount 4-byte pairs follow
// directly, then stringCount string entries.
struct BlockHeader {
    uint32_t magic;
    uint32_t totalSize;
    VS_FIXEDFILEINFO fixed;
    uint32_t translationCount;
    uint32_t stringCount;
};
// Each string entry is this header, then the name and the value as UTF-16 with terminators, padded
// to a multiple of 4 bytes.
struct StringHeader {
    uint16_t language;
    uint16_t codePage;
    uint16_t nameChars;   // terminator included
    uint16_t valueChars;  // terminator included
};

// Reads exactly size bytes, looping over short reads; a read that returns 0 at end of file, or
// fails, gives false, so a truncated file reads as malformed.
bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = RetryOnEintr([&] {
            return ::pread(fd, static_cast<char*>(buffer) + done, size - done,
                           static_cast<off_t>(offset + done));
        });
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t Align4(size_t n) {
    return (n + 3) & ~size_t{3};
}

// The record's descriptor among the notes of one section, if it is there.
bool FindNote(const std::vector<char>& notes, std::string* descriptor) {
    size_t pos = 0;
    // Each note is a 12-byte head (name size, descriptor size, type) followed by the name and the
    // descriptor, each padded to 4 bytes.
    while (pos + 12 <= notes.size()) {
        uint32_t nameSize, descSize, type;
        std::memcpy(&nameSize, &notes[pos], 4);
        std::memcpy(&descSize, &notes[pos + 4], 4);
        std::memcpy(&type, &notes[pos + 8], 4);
        const size_t nameAt = pos + 12;
        const size_t descAt = nameAt + Align4(nameSize);
        // Both sizes are bounded by notes.size() first, so descAt + descSize cannot wrap before
        // the final bound test; a note that does not fit ends the scan with false.
        if (nameSize > notes.size() || descSize > notes.size() ||
            descAt + descSize > notes.size()) {
            return false;
        }
        // The name size must equal sizeof kNoteOwner, which counts its terminating NUL, as note
        // names do.
        if (type == kNoteType && nameSize == sizeof kNoteOwner &&
            std::memcmp(&notes[nameAt], kNoteOwner, sizeof kNoteOwner) == 0) {
            descriptor->assign(&notes[descAt], descSize);
            return true;
        }
        pos = descAt + Align4(descSize);
    }
    return false;
}

struct Translation {
    uint16_t language;
    uint16_t codePage;
};

// The value is a comma-separated list of two hex numbers per item, as "0409 04b0,0407 04e4"; %4x
// takes at most four digits per number, and an item that does not scan as two numbers is dropped
// without failing.
std::vector<Translation> ParseTranslations(const std::string& text) {
    std::vector<Translation> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        unsigned language = 0, codePage = 0;
        if (std::sscanf(text.substr(start, end - start).c_str(), "%4x %4x", &language, &codePage) ==
            2) {
            out.push_back({static_cast<uint16_t>(language), static_cast<uint16_t>(codePage)});
        }
        start = end + 1;
    }
    return out;
}

// A string of the record and the one translation it is given for, if any.
struct ScopedString {
    // Only SplitScope sets scoped; an unscoped string applies to every translation that has no
    // scoped string of the same name.
    bool scoped = false;
    uint32_t code = 0;  // language << 16 | code page
    std::u16string name;
    std::u16string value;
};

// The name without its "<lang><codepage>/" scope, which goes into *entry.
std::string SplitScope(const std::string& name, ScopedString* entry) {
    // A scope is exactly eight hex digits and a slash, followed by at least one character; e.g.
    // "040904b0/CompanyName" gives code 0x040904b0 and the name "CompanyName". Anything else is
    // kept whole as an unscoped name.
    if (name.size() < 10 || name[8] != '/') {
        return name;
    }
    uint32_t code = 0;
    for (size_t i = 0; i < 8; ++i) {
        const int d = win32::HexDigitValue(static_cast<char16_t>(name[i]));
        if (d < 0) {
            return name;
        }
        code = code * 16 + static_cast<uint32_t>(d);
    }
    entry->scoped = true;
    entry->code = code;
    return name.substr(9);
}

// Linear scan; names match ignoring ASCII case, as queries do.
bool HasScopedString(const std::vector<ScopedString>& strings, uint32_t code,
                     const std::u16string& name) {
    for (const ScopedString& s : strings) {
        if (s.scoped && s.code == code && EqualsAsciiNoCase(s.name, name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Reads up to four dot-separated decimal parts into two DWORDs; non-digits are skipped, missing
// parts stay 0, and each part is taken modulo 65536. E.g. "10.0.19045.1" gives ms 0x000A0000 and
// ls 0x4A650001.
void ParseFixedVersion(const std::string& text, DWORD* ms, DWORD* ls) {
    uint32_t parts[4] = {0, 0, 0, 0};
    size_t part = 0;
    for (char c : text) {
        if (c == '.') {
            // Text after a fourth dot is ignored.
            if (++part == 4) {
                break;
            }
        } else if (c >= '0' && c <= '9') {
            parts[part] = (parts[part] * 10 + static_cast<uint32_t>(c - '0')) & 0xFFFFu;
        }
    }
    *ms = (parts[0] << 16) | parts[1];
    *ls = (parts[2] << 16) | parts[3];
}

// Each entry runs up to a NUL, and text without a final NUL is ERROR_BAD_FORMAT; an empty entry
// ends the record early.
Result<VersionRecord> ParseVersionDescriptor(const std::string& descriptor) {
    VersionRecord record;
    size_t start = 0;
    while (start < descriptor.size()) {
        const size_t end = descriptor.find('\0', start);
        if (end == std::string::npos) {
            return Result<VersionRecord>::Fail(ERROR_BAD_FORMAT);
        }
        const std::string entry = descriptor.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) {
            break;
        }
        const size_t eq = entry.find('=');
        // The name before the first '=' must not be empty and the entry must be valid UTF-8; the
        // value may be empty or hold further '=' signs.
        if (eq == std::string::npos || eq == 0 || !Utf8ToUtf16(entry).ok()) {
            return Result<VersionRecord>::Fail(ERROR_BAD_FORMAT);
        }
        // Duplicates are kept in order; later Translation, FileVersion or ProductVersion entries
        // overwrite earlier ones in BuildVersionBlock.
        record.entries.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return Result<VersionRecord>::Ok(std::move(record));
}

Result<VersionRecord> ReadVersionRecord(const std::string& path) {
    using R = Result<VersionRecord>;
    // Opened without waiting (a FIFO would block the open until a writer came) and refused
    // unless it is a regular file, which is all a version record can be read from.
    const int raw = RetryOnEintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
    if (raw < 0) {
        // Only ENOENT goes through MissingPathError, which is given the path; every other errno is
        // mapped directly.
        return R::Fail(errno == ENOENT ? MissingPathError(path) : Win32ErrorFromErrno(errno));
    }
    // This owner closes the descriptor on every return below.
    std::unique_ptr<int, void (*)(int*)> fd(new int(raw), [](int* p) {
        ::close(*p);
        delete p;
    });
    struct stat info {};
    // fstat on the open descriptor checks the file that was actually opened, not whatever the path
    // names afterwards.
    if (::fstat(raw, &info) != 0 || !S_ISREG(info.st_mode)) {
        return R::Fail(ERROR_ACCESS_DENIED);
    }
    Elf64_Ehdr eh{};
    // Anything but a 64-bit little-endian ELF file is reported as having no record data, not as a
    // format error.
    if (!ReadAt(raw, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
        return R::Fail(ERROR_RESOURCE_DATA_NOT_FOUND);
    }
    // Section headers of another size, or more than 4096 of them, are refused, which caps the
    // header reads.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum > 4096) {
        return R::Fail(ERROR_BAD_FORMAT);
    }
    for (uint16_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh{};
        // The header offset is computed in 64 bits; a header past the end of the file fails as
        // ERROR_BAD_FORMAT.
        if (!ReadAt(raw, &sh, sizeof sh, eh.e_shoff + uint64_t{i} * sizeof sh)) {
            return R::Fail(ERROR_BAD_FORMAT);
        }
        // Only non-empty note sections within the size cap are read; in section order, the first
        // matching note wins.
        if (sh.sh_type != SHT_NOTE || sh.sh_size == 0 || sh.sh_size > kMaxNoteSection) {
            continue;
        }
        std::vector<char> notes(sh.sh_size);
        if (!ReadAt(raw, notes.data(), notes.size(), sh.sh_offset)) {
            return R::Fail(ERROR_BAD_FORMAT);
        }
        std::string descriptor;
        if (FindNote(notes, &descriptor)) {
            return ParseVersionDescriptor(descriptor);
        }
    }
    // The file is ELF but no section holds a matching note.
    return R::Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
}

// The fixed info starts as an unknown-type 32-bit NT file with version 0, until FileVersion or
// ProductVersion entries set it.
std::vector<uint8_t> BuildVersionBlock(const VersionRecord& record) {
    BlockHeader header{};
    header.magic = kBlockMagic;
    header.fixed.dwSignature = VS_FFI_SIGNATURE;
    header.fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    header.fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
    header.fixed.dwFileOS = VOS_NT_WINDOWS32;
    header.fixed.dwFileType = VFT_UNKNOWN;
    std::vector<Translation> translations;
    std::vector<ScopedString> strings;
    for (const auto& [name, value] : record.entries) {
        // Translation and FileType feed only the header; every other entry, FileVersion and
        // ProductVersion included, also becomes a string.
        if (name == "Translation") {
            translations = ParseTranslations(value);
        } else if (name == "FileType") {
            // Any FileType other than exactly "app" or "dll" leaves VFT_UNKNOWN.
            header.fixed.dwFileType = value == "app"   ? VFT_APP
                                      : value == "dll" ? VFT_DLL
                                                       : VFT_UNKNOWN;
        } else {
            if (name == "FileVersion") {
                ParseFixedVersion(value, &header.fixed.dwFileVersionMS,
                                  &header.fixed.dwFileVersionLS);
            } else if (name == "ProductVersion") {
                ParseFixedVersion(value, &header.fixed.dwProductVersionMS,
                                  &header.fixed.dwProductVersionLS);
            }
            ScopedString entry;
            const std::string bare = SplitScope(name, &entry);
            auto n = Utf8ToUtf16(bare);
            auto v = Utf8ToUtf16(value);
            // Strings that are not UTF-8, or too long to count a terminator in a uint16_t, are
            // dropped without an error.
            if (n.ok() && v.ok() && n.value.size() < 0xFFFF && v.value.size() < 0xFFFF) {
                entry.name = std::move(n.value);
                entry.value = std::move(v.value);
                strings.push_back(std::move(entry));
            }
        }
    }
    header.translationCount = static_cast<uint32_t>(translations.size());
    // Space for the header and the pairs is reserved now; both are written after the strings, once
    // stringCount and totalSize are known.
    std::vector<uint8_t> block(sizeof header + translations.size() * 4);
    // An unscoped string is listed under every translation that has no string of its own by
    // that name; a scoped one under its translation only.
    for (const Translation& t : translations) {
        const uint32_t code = (uint32_t{t.language} << 16) | t.codePage;
        for (const ScopedString& s : strings) {
            // Skips a scoped string of another translation, and an unscoped one that a scoped
            // string overrides for this translation. A record with no translations therefore
            // yields no strings.
            if (s.scoped ? s.code != code : HasScopedString(strings, code, s.name)) {
                continue;
            }
            const std::u16string& name = s.name;
            const std::u16string& value = s.value;
            StringHeader sh{t.language, t.codePage, static_cast<uint16_t>(name.size() + 1),
                            static_cast<uint16_t>(value.size() + 1)};
            const size_t at = block.size();
            // Each entry is padded to a multiple of 4; e.g. name "Foo" with an empty value takes 8
            // + 8 + 2 = 18 bytes, rounded to 20.
            block.resize(Align4(at + sizeof sh + (name.size() + 1 + value.size() + 1) * 2));
            std::memcpy(&block[at], &sh, sizeof sh);
            std::memcpy(&block[at + sizeof sh], name.c_str(), (name.size() + 1) * 2);
            std::memcpy(&block[at + sizeof sh + (name.size() + 1) * 2], value.c_str(),
                        (value.size() + 1) * 2);
            ++header.stringCount;
        }
    }
    header.totalSize = static_cast<uint32_t>(block.size());
    std::memcpy(block.data(), &header, sizeof header);
    for (size_t i = 0; i < translations.size(); ++i) {
        // Pairs are stored with the language in the low word and the code page in the high word,
        // the order Windows returns for \VarFileInfo\Translation; scope codes are the reverse.
        const uint32_t pair = translations[i].language | (uint32_t{translations[i].codePage} << 16);
        std::memcpy(&block[sizeof header + i * 4], &pair, 4);
    }
    return block;
}

Result<QueryAnswer> QueryVersionBlock(const void* block, std::u16string_view path) {
    using R = Result<QueryAnswer>;
    // The layout read here must be the one BuildVersionBlock writes, and every answer points into
    // block.
    const auto* bytes = static_cast<const uint8_t*>(block);
    BlockHeader header;
    std::memcpy(&header, bytes, sizeof header);
    if (header.magic != kBlockMagic) {
        return R::Fail(ERROR_INVALID_DATA);
    }
    // Leading separators are optional, and "/" is read as "\".
    std::u16string query(path);
    for (auto& c : query) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    while (!query.empty() && query.front() == u'\\') {
        query.erase(0, 1);
    }
    // An empty or all-separator query such as "\" answers with the fixed info.
    if (query.empty()) {
        return R::Ok(QueryAnswer{bytes + offsetof(BlockHeader, fixed), sizeof(VS_FIXEDFILEINFO)});
    }
    constexpr std::u16string_view kTranslation = u"VarFileInfo\\Translation";
    // Answered only when the record listed at least one pair; the length is 4 bytes per pair.
    if (EqualsAsciiNoCase(query, kTranslation)) {
        if (header.translationCount == 0) {
            return R::Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
        }
        return R::Ok(QueryAnswer{bytes + sizeof header, header.translationCount * 4});
    }
    constexpr std::u16string_view kStrings = u"StringFileInfo\\";
    // A string query is StringFileInfo\, eight hex digits, a backslash and a non-empty name; e.g.
    // "StringFileInfo\040904b0\ProductName" gives code 0x040904b0.
    if (query.size() < kStrings.size() + 10 ||
        !EqualsAsciiNoCase(query.substr(0, kStrings.size()), kStrings) ||
        query[kStrings.size() + 8] != u'\\') {
        return R::Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
    }
    uint32_t code = 0;
    for (size_t i = 0; i < 8; ++i) {
        const int d = win32::HexDigitValue(query[kStrings.size() + i]);
        if (d < 0) {
            return R::Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
        }
        code = code * 16 + static_cast<uint32_t>(d);
    }
    const std::u16string_view name = std::u16string_view(query).substr(kStrings.size() + 9);
    // Strings start after the pairs and are walked with the same 4-byte padding BuildVersionBlock
    // uses; the first match in build order wins.
    size_t at = sizeof header + header.translationCount * 4;
    for (uint32_t i = 0; i < header.stringCount; ++i) {
        StringHeader sh;
        std::memcpy(&sh, bytes + at, sizeof sh);
        const auto* text = reinterpret_cast<const char16_t*>(bytes + at + sizeof sh);
        // The code has the language high and the code page low, as SplitScope reads it. A
        // non-empty value's length counts its terminator, so "1.0" reports 4.
        if (((uint32_t{sh.language} << 16) | sh.codePage) == code &&
            EqualsAsciiNoCase(std::u16string_view(text, sh.nameChars - 1u), name)) {
            // An empty value has the length 0, as Windows reports it.
            return R::Ok(QueryAnswer{text + sh.nameChars, sh.valueChars > 1 ? sh.valueChars : 0u});
        }
        at = Align4(at + sizeof sh + (size_t{sh.nameChars} + sh.valueChars) * 2);
    }
    return R::Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
}

}  // namespace win32
