// ZelGetDownloadLimits: the machine's download limits as the requests apply them.
#include "http/ExportSupport.h"
#include "http/HttpSettings.h"
#include "winhttp.h"

using namespace win32::http;
using namespace win32::http::exports;

// Guarded turns an escaping exception into FALSE with its error, and Finish sets the thread's last
// error on every path, success included.
WINBASEAPI BOOL WINAPI ZelGetDownloadLimits(ZEL_DOWNLOAD_LIMITS* limits) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (limits == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        auto machine = LoadHttpSettings();
        if (!machine.ok()) {
            return Finish(machine.error);
        }
        limits->MaxBytes = machine.value.downloadSizeLimit;
        limits->MaxMilliseconds = machine.value.downloadTimeLimitMs;
        return Finish(ERROR_SUCCESS);
    });
}
