/*
 * Opens the library only on the first Symbol call; after a failed open, every lookup answers
 * nullptr.
 */
#include "base/LazyLibrary.h"

#include <dlfcn.h>

namespace win32 {

void* LazyLibrary::Symbol(const char* name) {
    std::call_once(once_, [this] { handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL); });
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace win32
