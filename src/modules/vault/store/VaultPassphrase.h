// The machine's vault passphrase for the time one key is applied: read from the machine's
// root-only setting into a fixed buffer and cleared when the holder goes.
#pragma once

#include <cstddef>

#include <windows.h>
#include <zelmachine.h>

namespace vault {

class VaultPassphrase {
public:
    VaultPassphrase() = default;
    VaultPassphrase(const VaultPassphrase&) = delete;
    VaultPassphrase& operator=(const VaultPassphrase&) = delete;
    ~VaultPassphrase();

    // False when the setting cannot be read (missing, not readable by this user, damaged).
    bool Read();
    const char* Data() const { return text_; }
    size_t Size() const { return size_; }

private:
    char text_[ZEL_VAULT_PASSPHRASE_LENGTH] = {};
    size_t size_ = 0;
};

// Overwrites the bytes in a way the compiler does not drop as a dead store.
void SecureClear(void* data, size_t size);

}  // namespace vault
