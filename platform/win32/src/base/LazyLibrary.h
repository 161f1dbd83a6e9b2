// A system library that the layer loads the first time one of its functions is called, so a
// process maps only the libraries of the areas it uses (Windows loads such parts on demand in
// the same way: a delay-loaded import).
#pragma once

#include <dlfcn.h>

#include <mutex>

namespace win32 {

class LazyLibrary {
public:
    explicit LazyLibrary(const char* soname) : soname_(soname) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // The address of the named symbol; nullptr when the library cannot be loaded or lacks it
    // (callers then answer as the library would for a missing service).
    // Inline, so each of the layer's libraries that loads a library lazily has its own.
    void* Symbol(const char* name) {
        std::call_once(once_, [this] { handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL); });
        return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
    }

private:
    const char* soname_;
    std::once_flag once_;
    void* handle_ = nullptr;
};

// A function of a lazily loaded library, typed after its declaration in the library's header.
template <typename Function>
Function* LazyFunction(LazyLibrary& library, const char* name) {
    return reinterpret_cast<Function*>(library.Symbol(name));
}

}  // namespace win32

// In a stand-in for a function of a lazily loaded library: calls the library's function of the
// same name, or answers fallback when it is missing.
#define ZEL_LAZY_CALL(library, name, fallback, ...)                                      \
    static auto* const function = win32::LazyFunction<decltype(::name)>(library, #name); \
    return function != nullptr ? function(__VA_ARGS__) : (fallback)
