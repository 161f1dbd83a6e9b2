/*
 * Reads the machine passphrase into the holder's fixed buffer, and wipes that buffer with volatile
 * byte stores on a failed read and when the holder is destroyed.
 */
#include "modules/vault/store/VaultPassphrase.h"

namespace vault {

void SecureClear(void* data, size_t size) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

VaultPassphrase::~VaultPassphrase() {
    SecureClear(text_, sizeof text_);
}

bool VaultPassphrase::Read() {
    DWORD size = sizeof text_;
    // Only a value that fills the whole buffer is accepted; a shorter one is wiped and fails like
    // an unreadable setting.
    if (ZelGetVaultPassphrase(text_, &size) != ERROR_SUCCESS || size != sizeof text_) {
        SecureClear(text_, sizeof text_);
        size_ = 0;
        return false;
    }
    size_ = size;
    return true;
}

}  // namespace vault
