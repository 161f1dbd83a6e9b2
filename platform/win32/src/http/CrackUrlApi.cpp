// The exported WinHTTP functions for splitting a URL into its parts: argument checks, one internal
// call, the thread's last error.
#include <algorithm>
#include <cstring>
#include <new>

#include "errhandlingapi.h"
#include "http/CrackUrl.h"
#include "http/ExportSupport.h"
#include "http/HttpHandles.h"
#include "http/HttpText.h"
#include "winhttp.h"

using namespace win32::http;
using namespace win32::http::exports;

WINBASEAPI BOOL WINAPI WinHttpCrackUrl(LPCWSTR pwszUrl, DWORD dwUrlLength, DWORD dwFlags,
                                       LPURL_COMPONENTS lpUrlComponents) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (pwszUrl == nullptr || lpUrlComponents == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        const std::u16string_view url = dwUrlLength == 0
                                            ? std::u16string_view(pwszUrl)
                                            : std::u16string_view(pwszUrl, dwUrlLength);
        return Finish(CrackUrl(url, dwFlags, *lpUrlComponents));
    });
}
