// Every library of the layer stays loaded for the life of the process once loaded. Their
// process-wide tables (HTTP handles, sessions, window classes) are allocated once and outlive
// every static user at exit; a module library that links one of them and is unloaded would
// otherwise unmap the library with its tables still allocated, leaking them on each unload.
#include <dlfcn.h>

namespace {

__attribute__((constructor)) void KeepThisLibraryLoaded() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&KeepThisLibraryLoaded), &info) == 0 ||
        info.dli_fname == nullptr) {
        return;
    }
    // The reference is held on purpose: the library is never unloaded.
    (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace
