// The connection the update opens on a downloaded vault to add its content rules and check it.
#pragma once

#include "modules/vault/store/SqLiteDatabase.h"

namespace Messaging {

class DownloadedVaultDatabase : public VessoryDatabase {
public:
    // As VessoryDatabase::OpenReadWrite, with one key derivation for a file in the current
    // format: the connection is keyed and the schema read. The general open's format check
    // opens a second connection and derives the key again, which costs as much as reading the
    // whole file. A file that does not read this way (older format, wrong key, no vault, no
    // file) takes the general open, which brings an older format up to date or answers the
    // error.
    DWORD OpenReadWrite(const char* path) override;
};

}  // namespace Messaging
