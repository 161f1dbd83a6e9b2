// The libcurl functions the HTTP area calls, bound to libcurl the first time one is called: a
// process that loads this library but makes no request does not map libcurl, nor the TLS,
// Kerberos, LDAP and SSH libraries it brings, nor runs their initialisation. Without libcurl
// every function answers as libcurl does when it is out of memory or fails to start, so requests
// fail with the usual errors.
// Like the rest of the library's internals, these definitions are not exported: they never
// stand in for libcurl's own in another library of the process.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "base/LazyLibrary.h"

namespace {

win32::LazyLibrary& Libcurl() {
    static win32::LazyLibrary library("libcurl.so.4");
    return library;
}

#define ZEL_CURL_CALL(name, fallback, ...) \
    ZEL_LAZY_CALL(Libcurl(), name, fallback __VA_OPT__(, ) __VA_ARGS__)

// Calls a function that answers nothing, when the library has it.
#define ZEL_CURL_CALL_VOID(name, ...)                                                      \
    static auto* const function = win32::LazyFunction<decltype(::name)>(Libcurl(), #name); \
    if (function != nullptr) {                                                             \
        function(__VA_ARGS__);                                                             \
    }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    ZEL_CURL_CALL(curl_global_init, CURLE_FAILED_INIT, flags);
}

CURL* curl_easy_init(void) {
    ZEL_CURL_CALL(curl_easy_init, nullptr);
}
void curl_easy_cleanup(CURL* curl) {
    ZEL_CURL_CALL_VOID(curl_easy_cleanup, curl);
}
CURLcode curl_easy_pause(CURL* handle, int bitmask) {
    ZEL_CURL_CALL(curl_easy_pause, CURLE_FAILED_INIT, handle, bitmask);
}

// The option's number tells the type of its one argument, as libcurl itself reads it. The
// declaration is libcurl's: its last named parameter is an enumeration, which clang warns about
// for va_start; the enumeration is passed as an int in a register on this platform, as libcurl's
// own definition relies on.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    static auto* const function =
        win32::LazyFunction<decltype(::curl_easy_setopt)>(Libcurl(), "curl_easy_setopt");
    if (function == nullptr) {
        return CURLE_FAILED_INIT;
    }
    va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = function(curl, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT || option >= CURLOPTTYPE_BLOB) {
        result = function(curl, option, va_arg(arguments, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)();
        result = function(curl, option, va_arg(arguments, AnyFunction));
    } else {
        result = function(curl, option, va_arg(arguments, curl_off_t));
    }
    va_end(arguments);
    return result;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    ZEL_CURL_CALL(curl_slist_append, nullptr, list, text);
}
void curl_slist_free_all(struct curl_slist* list) {
    ZEL_CURL_CALL_VOID(curl_slist_free_all, list);
}
void curl_free(void* p) {
    ZEL_CURL_CALL_VOID(curl_free, p);
}

CURLM* curl_multi_init(void) {
    ZEL_CURL_CALL(curl_multi_init, nullptr);
}
CURLMcode curl_multi_cleanup(CURLM* multi) {
    ZEL_CURL_CALL(curl_multi_cleanup, CURLM_BAD_HANDLE, multi);
}
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    ZEL_CURL_CALL(curl_multi_add_handle, CURLM_BAD_HANDLE, multi, easy);
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
    ZEL_CURL_CALL(curl_multi_remove_handle, CURLM_BAD_HANDLE, multi, easy);
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    ZEL_CURL_CALL(curl_multi_perform, CURLM_BAD_HANDLE, multi, running);
}
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
    ZEL_CURL_CALL(curl_multi_info_read, nullptr, multi, queued);
}
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count,
                          int timeoutMs, int* ready) {
    ZEL_CURL_CALL(curl_multi_poll, CURLM_BAD_HANDLE, multi, extra, count, timeoutMs, ready);
}
CURLMcode curl_multi_wakeup(CURLM* multi) {
    ZEL_CURL_CALL(curl_multi_wakeup, CURLM_BAD_HANDLE, multi);
}

CURLU* curl_url(void) {
    ZEL_CURL_CALL(curl_url, nullptr);
}
void curl_url_cleanup(CURLU* handle) {
    ZEL_CURL_CALL_VOID(curl_url_cleanup, handle);
}
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    ZEL_CURL_CALL(curl_url_get, CURLUE_OUT_OF_MEMORY, handle, what, part, flags);
}
CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    ZEL_CURL_CALL(curl_url_set, CURLUE_OUT_OF_MEMORY, handle, what, part, flags);
}

}  // extern "C"
