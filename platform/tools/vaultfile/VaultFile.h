// Vault files as the content server publishes them: an SQLCipher 4 database (default settings)
// keyed with the vault passphrase of the content server's provisioning (the one machines are
// set up with), holding the Content and Resources tables (and ContentRules when the description
// has them), optionally gzip-compressed. Written straight through the database library, not the
// system's wrapper, so tests check one against the other. The defects tests need (a missing
// table, the older format, no key, another key, a damaged page) are options.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vaultfile {

// One row: key and value; a value without text is stored as SQL NULL.
using Row = std::pair<std::string, std::optional<std::string>>;

struct Description {
    std::vector<Row> content;
    std::vector<Row> resources;
    std::optional<std::vector<Row>> contentRules;
    // Stored as the Resources row kVersionKey, so tests can tell which file is installed.
    std::string version;
};

inline constexpr char kVersionKey[] = "{vault_version}";

struct Options {
    bool gzip = false;
    size_t padBytes = 0;                  // this many random bytes in extra Content rows
    std::vector<std::string> omit = {};   // tables left out
    int format = 4;                       // 3: the older SQLCipher format
    bool plain = false;                   // no encryption at all
    std::optional<std::string> key = {};  // a passphrase other than the provisioned one
    size_t corruptPage = 0;               // 1-based page whose bytes are damaged after writing
    // SQL run in the file after its tables are written (a hostile publisher's triggers, views
    // or slow checks).
    std::string extraSql = {};
};

// Reads {"version": "...", "Content": {...}, "Resources": {...}, "ContentRules": {...}}; the
// members of each table object are its rows in order (a null value is SQL NULL).
bool ParseDescription(const std::string& json, Description& description, std::string& error);

// Writes the vault to path (which must not exist).
bool MakeVault(const Description& description, const Options& options, const std::string& path,
               std::string& error);

// Prints every table and its stored columns' rows, running none of the file's own SQL (no
// trigger, view, virtual table or generated column; no value past a few MiB). key: the
// passphrase (empty: the provisioned one); plain: none.
bool DumpVault(const std::string& path, const std::optional<std::string>& key, bool plain,
               std::ostream& out, std::string& error);

// The digest that announces a vault file.
std::string MakeDigest(const std::string& appId, const std::string& url,
                       const std::string& lastsync, const std::string& clientId);

// The passphrase the content server encrypts with, from its provisioning; empty when it cannot
// be read.
std::string PublishingPassphrase();

}  // namespace vaultfile
