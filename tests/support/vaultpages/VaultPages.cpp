/*
 * Decrypts a vault file page by page into plain SQLite pages, lets a test rewrite b-tree pages in
 * memory, and encrypts them again. Read derives the page key and the HMAC key from the file's
 * salt, checks each page's HMAC and decrypts it; Write reverses that with fresh random reserves
 * and writes the file owner-only. FromPlain and Plain skip the cipher for files made in memory.
 * RootPage finds a tree's root in the schema's leaf cells; ChainLevels and LoopRoot move that
 * root's content to a new page with MoveTreePage, then write interior pages over the old root with
 * WriteInterior.
 */
#include "support/vaultpages/VaultPages.h"

// The digests' own functions: a key derivation with them allocates nothing per iteration.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "VaultFile.h"

namespace vaultpages {

namespace {

// The salt and IV sizes and the 32-byte key AES-256 takes; the mask is XORed into each salt byte
// to derive the HMAC key's salt.
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr size_t kIvBytes = 16;
constexpr unsigned char kHmacSaltMask = 0x3a;
constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes

// The page types of b-tree pages.
constexpr unsigned char kIndexInterior = 0x02;
constexpr unsigned char kTableInterior = 0x05;
constexpr unsigned char kTableLeaf = 0x0d;

// PBKDF2 with the HMAC's inner and outer states made once. The library's own derivation allocates
// at every iteration, which under the sanitizers takes seconds a key.
template <typename Context, int (*Init)(Context*), int (*Update)(Context*, const void*, size_t),
          int (*Final)(unsigned char*, Context*), size_t kBlock, size_t kDigest>
std::string Pbkdf2(const std::string& secret, const std::string& salt, int iterations) {
    // HMAC's key rule: a secret longer than the hash block is hashed first, and the key is
    // zero-padded to the block, so a 20-byte SHA-1 digest of a long secret fills the first 20 of
    // 64 bytes.
    unsigned char key[kBlock] = {};
    if (secret.size() > kBlock) {
        Context context;
        Init(&context);
        Update(&context, secret.data(), secret.size());
        Final(key, &context);
    } else {
        std::memcpy(key, secret.data(), secret.size());
    }
    unsigned char pad[kBlock];
    Context inner;
    Context outer;
    // The standard HMAC inner and outer pads; each context absorbs one padded block here, and
    // every HMAC below starts from a copy of these two states instead of hashing the key again.
    for (size_t i = 0; i < kBlock; ++i) {
        pad[i] = static_cast<unsigned char>(key[i] ^ 0x36);
    }
    Init(&inner);
    Update(&inner, pad, kBlock);
    for (size_t i = 0; i < kBlock; ++i) {
        pad[i] = static_cast<unsigned char>(key[i] ^ 0x5c);
    }
    Init(&outer);
    Update(&outer, pad, kBlock);
    // One HMAC from the saved states. out may be the same buffer as data: data is consumed before
    // the inner Final writes middle, and out is written only by the last Final.
    const auto hmac = [&](const void* data, size_t size, unsigned char* out) {
        unsigned char middle[kDigest];
        Context context = inner;
        Update(&context, data, size);
        Final(middle, &context);
        context = outer;
        Update(&context, middle, kDigest);
        Final(out, &context);
    };
    std::string derived;
    // PBKDF2's blocks T1, T2, … until 32 bytes are there: one 64-byte block for SHA-512, two
    // 20-byte blocks (40 bytes, cut to 32) for SHA-1.
    for (unsigned char block = 1; derived.size() < kKeyBytes; ++block) {
        // The salt followed by the block index as a 4-byte big-endian number; three zero bytes
        // suffice because block never passes 2 here.
        const std::string first = salt + std::string("\0\0\0", 3) + static_cast<char>(block);
        unsigned char u[kDigest];
        hmac(first.data(), first.size(), u);
        unsigned char t[kDigest];
        std::memcpy(t, u, kDigest);
        // U1 is already in t; each further iteration hashes the previous U in place and XORs it
        // into t, so an iteration count of 1 gives t = U1.
        for (int i = 1; i < iterations; ++i) {
            hmac(u, kDigest, u);
            for (size_t j = 0; j < kDigest; ++j) {
                t[j] ^= u[j];
            }
        }
        derived.append(reinterpret_cast<const char*>(t), kDigest);
    }
    return derived.substr(0, kKeyBytes);
}

// Per-format parameters that Read and Write take from SettingsOf; digest is the HMAC hash, kdf the
// matching PBKDF2.
struct Settings {
    size_t pageSize;
    size_t reserve;
    const EVP_MD* (*digest)();
    std::string (*kdf)(const std::string&, const std::string&, int);
    int iterations;
};

// Fills the settings for format 4 or 3 and returns false for any other number, leaving settings
// untouched.
bool SettingsOf(int format, Settings& settings) {
    if (format == 4) {
        settings = {4096, 80, &EVP_sha512,
                    &Pbkdf2<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final, 128, 64>, 256000};
    } else if (format == 3) {
        settings = {1024, 48, &EVP_sha1,
                    &Pbkdf2<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final, 64, 20>, 64000};
    } else {
        return false;
    }
    return true;
}

// Big-endian 2-byte read; 0 when the two bytes don't both lie inside the string, so an offset read
// from a page that points beyond it yields 0 instead of reading past the end.
uint32_t Get2(const std::string& page, size_t at) {
    if (at + 1 >= page.size()) {
        return 0;
    }
    return (static_cast<unsigned char>(page[at]) << 8) | static_cast<unsigned char>(page[at + 1]);
}

// Big-endian 4 bytes from two 2-byte halves; each half falls back to 0 on its own.
uint32_t Get4(const std::string& page, size_t at) {
    return (Get2(page, at) << 16) | Get2(page, at + 2);
}

// Big-endian writes with no bounds check: the offset must lie inside the page.
void Put2(std::string& page, size_t at, uint32_t value) {
    page[at] = static_cast<char>(value >> 8);
    page[at + 1] = static_cast<char>(value);
}

void Put4(std::string& page, size_t at, uint32_t value) {
    Put2(page, at, value >> 16);
    Put2(page, at + 2, value & 0xffff);
}

// The library's variable-length integer at the position, which moves past it.
uint64_t GetVarint(const std::string& bytes, size_t& at) {
    // Up to 9 bytes: the first 8 give 7 bits each while their high bit is set, the 9th gives all
    // 8. Example: 0x81 0x00 is (1 << 7) | 0 = 128, and at moves by 2. A string that ends
    // mid-number returns the bits read so far.
    uint64_t value = 0;
    for (int i = 0; i < 9 && at < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        if (i == 8) {
            return (value << 8) | byte;
        }
        value = (value << 7) | (byte & 0x7f);
        if ((byte & 0x80) == 0) {
            break;
        }
    }
    return value;
}

// The bytes a value of the record's serial type takes.
size_t SerialSize(uint64_t type) {
    // Types 0 and 8–11 take no bytes, 1–6 the integer sizes, 7 an 8-byte float; from 12 on, blobs
    // (even) and text (odd) take (type − 12) / 2 bytes, so text type 19 is 3 bytes.
    static constexpr size_t kSizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
    return type < 12 ? kSizes[type] : static_cast<size_t>((type - 12) / 2);
}

// The integer a record holds in a value of that serial type (0 for a value of another type).
int64_t SerialInteger(const std::string& bytes, size_t at, uint64_t type) {
    if (type == 8 || type == 9) {
        return type == 8 ? 0 : 1;
    }
    if (type < 1 || type > 6) {
        return 0;
    }
    // Starts from all ones when the first byte's top bit is set, so shifting the bytes in
    // sign-extends: type 1 with byte 0xff gives −1, with 0x7f gives 127.
    uint64_t value = (static_cast<unsigned char>(bytes[at]) & 0x80) != 0 ? ~uint64_t{0} : 0;
    for (size_t i = 0; i < SerialSize(type); ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return static_cast<int64_t>(value);
}

// HMAC of the encrypted bytes and IV followed by the page number, little-endian.
std::string PageHmac(const std::string& key, const EVP_MD* digest, const char* data, size_t size,
                     uint32_t page) {
    // Page 258, for example, is appended as 02 01 00 00.
    const unsigned char number[4] = {
        static_cast<unsigned char>(page), static_cast<unsigned char>(page >> 8),
        static_cast<unsigned char>(page >> 16), static_cast<unsigned char>(page >> 24)};
    std::string input(data, size);
    input.append(reinterpret_cast<const char*>(number), sizeof number);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // length comes back as the digest size: 64 for SHA-512, 20 for SHA-1.
    HMAC(digest, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
    return std::string(reinterpret_cast<const char*>(mac), length);
}

// AES-256-CBC over size bytes with padding off, so out gets exactly size bytes; size must be a
// multiple of 16, which the encrypted spans are (4016 and 4000 bytes in format 4, 976 and 960 in
// format 3). True only when every step succeeded and all size bytes came out.
bool Cipher(bool encrypt, const std::string& key, const char* iv, const char* in, size_t size,
            char* out) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    int last = 0;
    const bool ok =
        context != nullptr &&
        EVP_CipherInit_ex(context, EVP_aes_256_cbc(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(iv), encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
        EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(out), &written,
                         reinterpret_cast<const unsigned char*>(in), static_cast<int>(size)) == 1 &&
        EVP_CipherFinal_ex(context, reinterpret_cast<unsigned char*>(out) + written, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    return ok && static_cast<size_t>(written + last) == size;
}

// The bytes of a cell's payload kept on its page, as the library splits a payload between the
// page and overflow pages.
size_t LocalPayload(size_t payload, size_t usable, bool tableLeaf) {
    // SQLite's split: a table leaf keeps up to usable − 35 bytes, other cells (usable − 12)·64/255
    // − 23. A larger payload keeps minLocal plus what overflow pages of usable − 4 bytes would
    // leave over, unless that passes maxLocal. With usable 4016 on a table leaf: maxLocal 3981,
    // minLocal 479; a payload of 5000 keeps 479 + 4521 % 4012 = 988 bytes here and 4012 on one
    // overflow page.
    const size_t maxLocal = tableLeaf ? usable - 35 : ((usable - 12) * 64 / 255) - 23;
    if (payload <= maxLocal) {
        return payload;
    }
    const size_t minLocal = ((usable - 12) * 32 / 255) - 23;
    const size_t local = minLocal + ((payload - minLocal) % (usable - 4));
    return local <= maxLocal ? local : minLocal;
}

}  // namespace

std::optional<VaultPages> VaultPages::Read(const std::string& path, int format, std::string& error,
                                           const std::string& passphrase) {
    Settings settings{};
    if (!SettingsOf(format, settings)) {
        error = "no such format: " + std::to_string(format);
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    // The whole file in memory; a path that can't be opened reads as empty and fails the check
    // below.
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.empty() || file.size() % settings.pageSize != 0) {
        error =
            path + " is no whole number of " + std::to_string(settings.pageSize) + "-byte pages";
        return std::nullopt;
    }
    VaultPages pages;
    pages.format_ = format;
    pages.pageSize_ = settings.pageSize;
    pages.reserve_ = settings.reserve;
    // Page 1's first 16 bytes are the salt, stored in place of the magic text.
    pages.salt_ = file.substr(0, kSaltBytes);
    const std::string secret = passphrase.empty() ? vaultfile::PublishingPassphrase() : passphrase;
    pages.key_ = settings.kdf(secret, pages.salt_, settings.iterations);
    std::string hmacSalt = pages.salt_;
    for (char& c : hmacSalt) {
        c = static_cast<char>(c ^ kHmacSaltMask);
    }
    // The HMAC key comes from the page key, not the passphrase, run through the same PBKDF2 with
    // two iterations and the masked salt.
    pages.hmacKey_ = settings.kdf(pages.key_, hmacSalt, 2);
    // 64 for SHA-512, 20 for SHA-1; IV plus HMAC fits the reserve (80 of 80, 36 of 48).
    const size_t hmacSize = static_cast<size_t>(EVP_MD_size(settings.digest()));
    for (size_t n = 0; n < file.size() / settings.pageSize; ++n) {
        const uint32_t number = static_cast<uint32_t>(n + 1);
        const char* raw = file.data() + n * settings.pageSize;
        // Page 1's encrypted span starts after the salt, so it is 16 bytes shorter: 4000 bytes
        // against 4016 on other pages in format 4.
        const size_t offset = number == 1 ? kSaltBytes : 0;
        const size_t size = settings.pageSize - settings.reserve - offset;
        // The reserve begins with the IV and the HMAC follows it; the IV directly follows the
        // encrypted span, so the two are MACed as one run of size + 16 bytes.
        const char* iv = raw + settings.pageSize - settings.reserve;
        const std::string mac =
            PageHmac(pages.hmacKey_, settings.digest(), raw + offset, size + kIvBytes, number);
        // Checked before decrypting, so a wrong passphrase or an altered page is reported as an
        // HMAC mismatch rather than decrypted.
        if (mac != std::string(iv + kIvBytes, hmacSize)) {
            error = "page " + std::to_string(number) + " does not decrypt with the key";
            return std::nullopt;
        }
        // Starts as the raw page so the reserve keeps its stored IV and HMAC; only the encrypted
        // span is overwritten by the decryption.
        std::string plain(raw, settings.pageSize);
        if (number == 1) {
            // Puts back the magic text the salt stood in for, so page 1 reads as a plain database
            // header.
            plain.replace(0, kSaltBytes, kMagic, kSaltBytes);
        }
        if (!Cipher(false, pages.key_, iv, raw + offset, size, plain.data() + offset)) {
            error = "page " + std::to_string(number) + " does not decrypt";
            return std::nullopt;
        }
        pages.pages_.push_back(std::move(plain));
    }
    return pages;
}

bool VaultPages::Write(const std::string& path, std::string& error) const {
    Settings settings{};
    SettingsOf(format_, settings);
    std::string file;
    for (uint32_t number = 1; number <= PageCount(); ++number) {
        // A copy of the plain page to encrypt into; the stored page stays the cipher's input.
        std::string raw = Page(number);
        const size_t offset = number == 1 ? kSaltBytes : 0;
        const size_t size = pageSize_ - reserve_ - offset;
        char* reserve = raw.data() + pageSize_ - reserve_;
        // Fresh random bytes for the whole reserve: the first 16 become this page's IV, and the
        // HMAC is written over what follows.
        RAND_bytes(reinterpret_cast<unsigned char*>(reserve), static_cast<int>(reserve_));
        // Reads the stored plain page and writes into raw, so the cipher's input and output never
        // overlap.
        if (!Cipher(true, key_, reserve, Page(number).data() + offset, size, raw.data() + offset)) {
            error = "page " + std::to_string(number) + " does not encrypt";
            return false;
        }
        // The MAC over ciphertext and IV, as Read checks it, placed right after the IV.
        const std::string mac =
            PageHmac(hmacKey_, settings.digest(), raw.data() + offset, size + kIvBytes, number);
        std::copy(mac.begin(), mac.end(), reserve + kIvBytes);
        // The salt goes in last; it lies outside the MACed span, which starts at byte 16.
        if (number == 1) {
            raw.replace(0, kSaltBytes, salt_);
        }
        file += raw;
    }
    // Owner-only whatever the umask, and never through a link left at the path.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // fchmod also sets the mode of a file that already existed, which open's 0600 leaves as it
    // was.
    bool written = fd >= 0 && ::fchmod(fd, 0600) == 0;
    // Loops over partial writes; EINTR retries, while a write of 0 or any other error stops with
    // failure instead of spinning.
    for (size_t done = 0; written && done < file.size();) {
        const ssize_t n = ::write(fd, file.data() + done, file.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        written = n > 0;
        done += written ? static_cast<size_t>(n) : 0;
    }
    // A failed close also counts as a failed write.
    if (fd >= 0 && ::close(fd) != 0) {
        written = false;
    }
    if (!written) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<VaultPages> VaultPages::FromPlain(const std::string& bytes, std::string& error) {
    // The 100-byte database header must be there and start with the 16-byte magic text.
    if (bytes.size() < 100 || bytes.compare(0, kSaltBytes, kMagic, kSaltBytes) != 0) {
        error = "no database header";
        return std::nullopt;
    }
    VaultPages pages;
    // A plain file gets no salt or keys.
    pages.format_ = 0;
    const uint32_t size = Get2(bytes, 16);
    // The header stores 65536 as 1, since it doesn't fit the two bytes.
    pages.pageSize_ = size == 1 ? 65536 : size;
    pages.reserve_ = static_cast<unsigned char>(bytes[20]);
    // Page sizes under 512 are refused, as is a reserve that leaves fewer than 480 usable bytes,
    // such as a 512-byte page with a reserve over 32.
    if (pages.pageSize_ < 512 || pages.reserve_ + 480 > pages.pageSize_ ||
        bytes.size() % pages.pageSize_ != 0) {
        error = "no whole number of pages of a size the header gives";
        return std::nullopt;
    }
    for (size_t at = 0; at < bytes.size(); at += pages.pageSize_) {
        pages.pages_.push_back(bytes.substr(at, pages.pageSize_));
    }
    return pages;
}

std::string VaultPages::Plain() const {
    std::string bytes;
    for (const std::string& page : pages_) {
        bytes += page;
    }
    return bytes;
}

uint32_t VaultPages::AppendPage() {
    pages_.emplace_back(pageSize_, '\0');
    SetPageCountInHeader();
    return PageCount();
}

void VaultPages::SetPageCountInHeader() {
    // The header's page count, 4 big-endian bytes at offset 28 of page 1, is kept equal to the
    // number of pages held.
    Put4(pages_.front(), 28, PageCount());
}

bool VaultPages::IsTableTree(uint32_t page) const {
    // The page type is the first byte of the b-tree header, which on page 1 sits after the
    // 100-byte database header.
    const auto type = static_cast<unsigned char>(Page(page)[HeaderOffset(page)]);
    return type == kTableInterior || type == kTableLeaf;
}

std::vector<uint32_t> VaultPages::TreePages(uint32_t root) const {
    std::vector<uint32_t> order;
    std::set<uint32_t> seen;
    // A stack for a depth-first walk; seen lets each page in once, so a tree that points back at
    // itself still ends.
    std::vector<uint32_t> pending = {root};
    while (!pending.empty()) {
        const uint32_t page = pending.back();
        pending.pop_back();
        // 0 and numbers past the file are skipped, as are pages already met.
        if (page == 0 || page > PageCount() || !seen.insert(page).second) {
            continue;
        }
        order.push_back(page);
        const std::string& bytes = Page(page);
        const size_t h = HeaderOffset(page);
        const auto type = static_cast<unsigned char>(bytes[h]);
        // Leaves, and any page whose type byte is no interior type, have no children to follow.
        if (type != kTableInterior && type != kIndexInterior) {
            continue;
        }
        // The right child, at header offset 8, is pushed first so it is popped last; the cells are
        // pushed from last to first, so cell 0 is popped first and the walk goes left to right.
        pending.push_back(Get4(bytes, h + 8));
        const uint32_t cells = Get2(bytes, h + 3);
        for (uint32_t i = cells; i-- > 0;) {
            // Each cell's offset comes from the pointer array at header offset 12, and the cell
            // starts with its child's 4-byte page number.
            pending.push_back(Get4(bytes, Get2(bytes, h + 12 + 2 * i)));
        }
    }
    return order;
}

uint32_t VaultPages::RootPage(const std::string& name) const {
    if (name == "sqlite_schema" || name == "sqlite_master") {
        return 1;
    }
    // Only the table leaves of the schema tree hold rows; its interior pages are passed over.
    for (const uint32_t page : TreePages(1)) {
        const std::string& bytes = Page(page);
        const size_t h = HeaderOffset(page);
        if (static_cast<unsigned char>(bytes[h]) != kTableLeaf) {
            continue;
        }
        for (uint32_t i = 0; i < Get2(bytes, h + 3); ++i) {
            // A table leaf cell: the payload size, the row id, then the payload's local part.
            size_t at = Get2(bytes, h + 8 + 2 * i);
            const size_t payload = static_cast<size_t>(GetVarint(bytes, at));
            GetVarint(bytes, at);  // the row id
            const size_t local = LocalPayload(payload, UsableSize(), true);
            // Cells whose local part or overflow pointer would run past the page are skipped.
            if (at + local + (local < payload ? 4 : 0) > bytes.size()) {
                continue;
            }
            std::string record = bytes.substr(at, local);
            // Follows the overflow chain: each overflow page starts with the next page's number
            // and holds usable − 4 bytes of payload after it. The walk ends at 0, at a number past
            // the file, or once the payload is complete.
            for (uint32_t next = local < payload ? Get4(bytes, at + local) : 0;
                 next != 0 && next <= PageCount() && record.size() < payload;
                 next = Get4(Page(next), 0)) {
                record += Page(next).substr(4, UsableSize() - 4);
                if (record.size() > payload) {
                    break;
                }
            }
            // type, name, tbl_name, rootpage, sql
            size_t header = 0;
            // The record header: its own size, then one serial type per column; only the first
            // four columns are needed here.
            const size_t headerSize = static_cast<size_t>(GetVarint(record, header));
            std::vector<uint64_t> types;
            while (header < headerSize && types.size() < 5) {
                types.push_back(GetVarint(record, header));
            }
            // A schema row with fewer than four columns has no root page and is passed over.
            if (types.size() < 4) {
                continue;
            }
            size_t value = headerSize;
            std::string objectName;
            // Walks the column values in order, stopping at one that would run past the record.
            for (size_t column = 0;
                 column < 4 && value + SerialSize(types[column]) <= record.size(); ++column) {
                // The name is taken when column 1 holds text or a blob.
                if (column == 1 && types[1] >= 13) {
                    objectName = record.substr(value, SerialSize(types[1]));
                }
                // Column 3 is rootpage; it is returned once column 1 matched the name.
                if (column == 3 && objectName == name) {
                    return static_cast<uint32_t>(SerialInteger(record, value, types[3]));
                }
                value += SerialSize(types[column]);
            }
        }
    }
    // No schema row names the object.
    return 0;
}

size_t VaultPages::InteriorFanout(uint32_t page, bool tableTree) const {
    // A table's cell: the child and a one-byte key; an index's: the child, the payload's size
    // and a two-byte record; each with its two-byte pointer.
    const size_t cell = tableTree ? 4 + 1 + 2 : 4 + 1 + 2 + 2;
    // Space after the 12-byte interior header, divided by the cell size and capped at 127 so table
    // keys 1…127 stay one-byte varints. Format 4, page 2, table: 4004 / 7 = 572, capped to 127;
    // format 3, page 1, index: (976 − 100 − 12) / 9 = 96.
    return std::min<size_t>((UsableSize() - HeaderOffset(page) - 12) / cell, 127);
}

void VaultPages::WriteInterior(uint32_t page, const std::vector<uint32_t>& children,
                               bool tableTree) {
    if (children.empty()) {
        return;
    }
    std::string& bytes = Page(page);
    const size_t h = HeaderOffset(page);
    // Clears from the b-tree header to the usable end; page 1's database header before it and the
    // reserve after it are kept. The freeblock and fragment fields stay 0 from this.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(h),
              bytes.begin() + static_cast<std::ptrdiff_t>(UsableSize()), '\0');
    // The last child becomes the right pointer, so n children make n − 1 cells.
    const uint32_t cells = static_cast<uint32_t>(children.size() - 1);
    size_t content = UsableSize();
    // Cells are packed down from the usable end: for a table in format 4 the first 5-byte cell
    // sits at 4011, the second at 4006, and each offset goes into the pointer array.
    for (uint32_t i = 0; i < cells; ++i) {
        std::string cell(4, '\0');
        Put4(cell, 0, children[i]);
        if (tableTree) {
            cell += static_cast<char>(i + 1);
        } else {
            cell += std::string("\x02\x02\x00", 3);  // a payload of 2: a record of one NULL
        }
        content -= cell.size();
        bytes.replace(content, cell.size(), cell);
        Put2(bytes, h + 12 + 2 * i, static_cast<uint32_t>(content));
    }
    bytes[h] = static_cast<char>(tableTree ? kTableInterior : kIndexInterior);
    Put2(bytes, h + 3, cells);
    // The content start is the lowest cell offset, or the usable end when there are no cells.
    Put2(bytes, h + 5, static_cast<uint32_t>(content));
    Put4(bytes, h + 8, children.back());
}

uint32_t VaultPages::MoveTreePage(uint32_t page) {
    const uint32_t moved = AppendPage();
    // A copy: cell offsets are page-relative, so the cells stay where they were and stay valid on
    // the new page.
    std::string bytes = Page(page);
    if (page == 1) {
        const auto type = static_cast<unsigned char>(bytes[100]);
        // Interior headers are 12 bytes, leaf headers 8.
        const size_t header = type == kTableInterior || type == kIndexInterior ? 12 : 8;
        // A cell count a lie made larger than the page is held to the page.
        const size_t length =
            std::min<size_t>(header + 2 * Get2(bytes, 100 + 3), UsableSize() - 100);
        // Moves the b-tree header and its pointer array down to offset 0; the cells themselves
        // don't move.
        bytes.replace(0, length, bytes.substr(100, length));
        // Zeroes the bytes after the moved header up to where the old header ended, clearing what
        // was left of the database header and the old b-tree header.
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(length),
                  bytes.begin() + static_cast<std::ptrdiff_t>(100 + length), '\0');
    }
    Page(moved) = std::move(bytes);
    return moved;
}

void VaultPages::ChainLevels(const std::string& name, int levels, size_t fanout) {
    const uint32_t root = RootPage(name);
    // A name RootPage doesn't find gives 0, and Page(0) throws std::out_of_range from vector::at.
    // The kind is read before the root is overwritten, so the new interior pages match the tree.
    const bool tableTree = IsTableTree(root);
    // The root keeps its number, which the schema row holds; its content goes to a new page at the
    // chain's end.
    const uint32_t original = MoveTreePage(root);
    std::vector<uint32_t> chain = {root};
    for (int level = 1; level < levels; ++level) {
        chain.push_back(AppendPage());
    }
    chain.push_back(original);
    // Each page lists the next one cells + 1 times: with levels 2 and fanout 3, the root points at
    // the middle page 4 times and that page at the original content 4 times, giving 16 paths to
    // it.
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        const size_t most = InteriorFanout(chain[i], tableTree);
        // A fanout of 0, or one larger than the page holds, means as many cells as the page holds.
        const size_t cells = fanout != 0 && fanout < most ? fanout : most;
        WriteInterior(chain[i], std::vector<uint32_t>(cells + 1, chain[i + 1]), tableTree);
    }
}

void VaultPages::LoopRoot(const std::string& name) {
    const uint32_t root = RootPage(name);
    const bool tableTree = IsTableTree(root);
    const uint32_t original = MoveTreePage(root);
    // One cell pointing at the moved content, and the right child pointing at the root itself.
    WriteInterior(root, {original, root}, tableTree);
}

}  // namespace vaultpages
