// The pages of an encrypted vault file, decrypted for a test to rewrite and then encrypted again
// in the library's page format, so a test can make the page-level lies a hostile publisher
// could: b-trees whose interior pages point every child at the same page, loops, pages two
// objects share. Works on any table or index by name (sqlite_schema's own pages included) in
// both formats a vault may come in.
//
// The page format (the library's, SQLCipher): each page is encrypted with AES-256-CBC under a
// key derived from the passphrase by PBKDF2 with the file's salt (its first 16 bytes, which page
// 1 keeps in place of the format's magic text); the page ends in a reserve that holds the IV and
// an HMAC of the encrypted bytes, the IV and the page number (4 bytes, little-endian), keyed with
// a second PBKDF2 of the key (2 iterations, salt XOR 0x3a).
//   format 4: pages of 4096 bytes, a reserve of 80, PBKDF2-HMAC-SHA512 with 256,000 iterations,
//             HMAC-SHA512;
//   format 3: pages of 1024 bytes, a reserve of 48, PBKDF2-HMAC-SHA1 with 64,000 iterations,
//             HMAC-SHA1.
//
// Usage:
//   std::string error;
//   auto pages = vaultpages::VaultPages::Read(path, 4, error);      // the provisioned passphrase
//   pages->ChainLevels("sqlite_stat4", 6);                            // any table or index
//   pages->Write(path, error);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vaultpages {

class VaultPages {
public:
    // Reads every page of the file and decrypts it with the passphrase (empty: the content
    // server's provisioned one) in the format (4 or 3); nullopt with the error when a page does
    // not decrypt (its HMAC differs) or the file is no whole number of pages.
    static std::optional<VaultPages> Read(const std::string& path, int format, std::string& error,
                                          const std::string& passphrase = "");
    // Encrypts every page again (the same salt and keys, fresh IVs) and writes the file.
    bool Write(const std::string& path, std::string& error) const;
    // The pages of a file without encryption (its page size and reserve from its header), and
    // their bytes again: for a file made in memory, as the fuzz targets make theirs.
    static std::optional<VaultPages> FromPlain(const std::string& bytes, std::string& error);
    std::string Plain() const;

    size_t PageSize() const { return pageSize_; }
    // The bytes of a page the b-tree may use: the page less the reserve.
    size_t UsableSize() const { return pageSize_ - reserve_; }
    uint32_t PageCount() const { return static_cast<uint32_t>(pages_.size()); }
    // A page's plain bytes (1-based; page 1 starts with the database header). The reserve at its
    // end is written anew by Write.
    std::string& Page(uint32_t number) { return pages_.at(number - 1); }
    const std::string& Page(uint32_t number) const { return pages_.at(number - 1); }
    // A new empty page at the end of the file (the header's page count follows); its number.
    uint32_t AppendPage();

    // The root page of the table or index of that name (as sqlite_schema spells it; 1 for
    // sqlite_schema itself), read from the schema's own pages; 0 when there is none.
    uint32_t RootPage(const std::string& name) const;
    // The pages of the b-tree rooted there (interior and leaf pages, overflow pages left out),
    // each once, in the order a walk from the root meets them.
    std::vector<uint32_t> TreePages(uint32_t root) const;
    // The b-tree header's offset on a page: 100 on page 1, else 0.
    static size_t HeaderOffset(uint32_t page) { return page == 1 ? 100 : 0; }

    // Whether the b-tree page is a table's (keys are row ids) rather than an index's.
    bool IsTableTree(uint32_t page) const;
    // Writes an interior page of a table's or an index's b-tree whose cells point at the children
    // in order and whose right child is the last of them. Table cells carry the keys 1, 2, …;
    // index cells a one-column record of NULL.
    void WriteInterior(uint32_t page, const std::vector<uint32_t>& children, bool tableTree);
    // The most cells an interior page holds (a table's keys kept below 128).
    size_t InteriorFanout(uint32_t page, bool tableTree) const;
    // Moves a page's b-tree content to a new page (the header moved to offset 0 when it comes from
    // page 1); the new page's number. The old page is left to be rewritten.
    uint32_t MoveTreePage(uint32_t page);

    // Makes the named b-tree a chain of `levels` interior pages, each pointing every child (as
    // many as a page holds, or `fanout` when fewer) at the next one; the last points at the tree's
    // original root, moved to a new page. A walk that follows the children meets each leaf row
    // fanout^levels times; a walk that visits each page once meets the second reference at once.
    void ChainLevels(const std::string& name, int levels, size_t fanout = 0);
    // Makes the named b-tree's root an interior page whose every child is the root itself.
    void LoopRoot(const std::string& name);

private:
    VaultPages() = default;
    void SetPageCountInHeader();

    int format_ = 4;
    size_t pageSize_ = 4096;
    size_t reserve_ = 80;
    std::string salt_;
    std::string key_;
    std::string hmacKey_;
    std::vector<std::string> pages_;
};

}  // namespace vaultpages
