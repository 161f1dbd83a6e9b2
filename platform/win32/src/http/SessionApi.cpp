// The exported WinHTTP functions for sessions, connections, timeouts, options, status callbacks and
// closing handles: argument checks, one internal call, the thread's last error.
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

WINBASEAPI HINTERNET WINAPI WinHttpOpen(LPCWSTR pszAgentW, DWORD dwAccessType, LPCWSTR pszProxyW,
                                        LPCWSTR, DWORD dwFlags) {
    // Accepts only the async flag and no proxy, loads the machine's HTTP settings and makes a
    // session owning them.
    return Guarded<HINTERNET>(nullptr, [&]() -> HINTERNET {
        // Any flag besides WINHTTP_FLAG_ASYNC is refused.
        if ((dwFlags & ~static_cast<DWORD>(WINHTTP_FLAG_ASYNC)) != 0) {
            return FailHandle(ERROR_INVALID_PARAMETER);
        }
        // Checked before the access type range, so NO_PROXY together with a proxy name fails with
        // ERROR_NOT_SUPPORTED; the bypass list argument is ignored.
        if (dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY || pszProxyW != nullptr) {
            return FailHandle(ERROR_NOT_SUPPORTED);  // no proxies on the emulated machine
        }
        if (dwAccessType != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY &&
            dwAccessType != WINHTTP_ACCESS_TYPE_NO_PROXY &&
            dwAccessType != WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
            return FailHandle(ERROR_INVALID_PARAMETER);
        }
        // The settings file is read on every open, and its error, such as ERROR_BAD_CONFIGURATION
        // for a bad line, fails the open; the loaded settings are moved into the session.
        auto machine = LoadHttpSettings();
        if (!machine.ok()) {
            return FailHandle(machine.error);
        }
        HandleSettings settings;
        settings.async = (dwFlags & WINHTTP_FLAG_ASYNC) != 0;
        // A null agent becomes an empty string.
        const std::string agent = pszAgentW != nullptr ? ToUtf8(pszAgentW) : std::string();
        auto session = std::make_shared<Session>(settings, agent, std::move(machine.value));
        HINTERNET handle = AddHandle(std::move(session));
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

WINBASEAPI HINTERNET WINAPI WinHttpConnect(HINTERNET hSession, LPCWSTR pswzServerName,
                                           INTERNET_PORT nServerPort, DWORD dwReserved) {
    return Guarded<HINTERNET>(nullptr, [&]() -> HINTERNET {
        DWORD error = ERROR_SUCCESS;
        auto session = FindHandleOf<Session>(hSession, HandleKind::Session, error);
        if (!session) {
            return FailHandle(error);
        }
        if (pswzServerName == nullptr || dwReserved != 0) {
            return FailHandle(ERROR_INVALID_PARAMETER);
        }
        // Brackets are stripped only when both are present around at least one character, so
        // "[::1]" becomes "::1" while "[]" is checked as it stands.
        std::u16string_view host(pswzServerName);
        if (host.size() > 2 && host.front() == u'[' && host.back() == u']') {
            host = host.substr(1, host.size() - 2);
        }
        if (!IsHostText(host)) {
            return FailHandle(ERROR_WINHTTP_INVALID_URL);
        }
        auto connection = std::make_shared<Connection>(session, ToUtf8(host), nServerPort);
        HINTERNET handle = AddHandle(std::move(connection));
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

WINBASEAPI BOOL WINAPI WinHttpSetTimeouts(HINTERNET hInternet, int nResolveTimeout,
                                          int nConnectTimeout, int nSendTimeout,
                                          int nReceiveTimeout) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto object = FindHandle(hInternet);
        if (!object) {
            return Finish(ERROR_INVALID_HANDLE);
        }
        // Every value is checked before any is stored, so one value below -1 leaves all four
        // timeouts unchanged.
        for (int value : {nResolveTimeout, nConnectTimeout, nSendTimeout, nReceiveTimeout}) {
            if (value < -1) {
                return Finish(ERROR_INVALID_PARAMETER);
            }
        }
        // For example -1, 0 and 5000 are stored as 0, 0 and 5000.
        auto limit = [](int value) { return value < 0 ? 0 : value; };  // -1 and 0: no limit
        object->UpdateSettings([&](HandleSettings& s) {
            s.timeouts = {limit(nResolveTimeout), limit(nConnectTimeout), limit(nSendTimeout),
                          limit(nReceiveTimeout)};
        });
        return Finish(ERROR_SUCCESS);
    });
}

WINBASEAPI BOOL WINAPI WinHttpSetOption(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer,
                                        DWORD dwBufferLength) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        // A null handle is refused before any lookup.
        if (hInternet == nullptr) {
            return Finish(ERROR_NOT_SUPPORTED);  // no process-wide options
        }
        auto object = FindHandle(hInternet);
        if (!object) {
            return Finish(ERROR_INVALID_HANDLE);
        }
        if (lpBuffer == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        // The context needs exactly sizeof(DWORD_PTR) bytes; memcpy reads it without requiring the
        // buffer to be aligned.
        if (dwOption == WINHTTP_OPTION_CONTEXT_VALUE) {
            if (dwBufferLength != sizeof(DWORD_PTR)) {
                return Finish(ERROR_INSUFFICIENT_BUFFER);
            }
            DWORD_PTR context = 0;
            std::memcpy(&context, lpBuffer, sizeof(context));
            object->SetContext(context);
            return Finish(ERROR_SUCCESS);
        }
        DWORD value = 0;
        // Unknown options fail here with ERROR_NOT_SUPPORTED before the buffer length is looked
        // at.
        switch (dwOption) {
            case WINHTTP_OPTION_RESOLVE_TIMEOUT:
            case WINHTTP_OPTION_CONNECT_TIMEOUT:
            case WINHTTP_OPTION_SEND_TIMEOUT:
            case WINHTTP_OPTION_RECEIVE_TIMEOUT:
            case WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT:
            case WINHTTP_OPTION_REDIRECT_POLICY:
            case WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS:
            case WINHTTP_OPTION_DISABLE_FEATURE:
                break;
            default:
                return Finish(ERROR_NOT_SUPPORTED);
        }
        if (const DWORD error = ReadDwordOption(lpBuffer, dwBufferLength, value); error != 0) {
            return Finish(error);
        }
        // A value above 0x7FFFFFFF, such as 0xFFFFFFFF, becomes 0, which a timeout takes as no
        // limit.
        const int timeout = value > 0x7FFFFFFF ? 0 : static_cast<int>(value);
        switch (dwOption) {
            case WINHTTP_OPTION_RESOLVE_TIMEOUT:
                object->UpdateSettings([&](HandleSettings& s) { s.timeouts.resolve = timeout; });
                break;
            case WINHTTP_OPTION_CONNECT_TIMEOUT:
                object->UpdateSettings([&](HandleSettings& s) { s.timeouts.connect = timeout; });
                break;
            case WINHTTP_OPTION_SEND_TIMEOUT:
                object->UpdateSettings([&](HandleSettings& s) { s.timeouts.send = timeout; });
                break;
            case WINHTTP_OPTION_RECEIVE_TIMEOUT:
            // Both options set the same receive timeout, so whichever is set last holds.
            case WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT:
                object->UpdateSettings([&](HandleSettings& s) { s.timeouts.receive = timeout; });
                break;
            case WINHTTP_OPTION_REDIRECT_POLICY:
                // With the winhttp.h values only the policies below ALWAYS (never, and never from
                // https to http) are stored.
                if (value == WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS) {
                    return Finish(ERROR_NOT_SUPPORTED);  // never from https down to http
                }
                if (value > WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS) {
                    return Finish(ERROR_INVALID_PARAMETER);
                }
                object->UpdateSettings([&](HandleSettings& s) { s.redirectPolicy = value; });
                break;
            case WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS:
                // The redirect count is stored as given, without a range check.
                object->UpdateSettings([&](HandleSettings& s) { s.maxRedirects = value; });
                break;
            case WINHTTP_OPTION_DISABLE_FEATURE:
                // Only request handles accept this option, and bits outside the four known
                // features are refused.
                if (object->kind() != HandleKind::Request) {
                    return Finish(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
                }
                if ((value &
                     ~static_cast<DWORD>(WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS |
                                         WINHTTP_DISABLE_AUTHENTICATION |
                                         WINHTTP_DISABLE_KEEP_ALIVE)) != 0) {
                    return Finish(ERROR_INVALID_PARAMETER);
                }
                // Cookies, authentication and connection reuse are never used here.
                if ((value & WINHTTP_DISABLE_REDIRECTS) != 0) {
                    object->UpdateSettings([](HandleSettings& s) { s.redirectsDisabled = true; });
                }
                break;
            default:
                break;
        }
        return Finish(ERROR_SUCCESS);
    });
}

WINBASEAPI WINHTTP_STATUS_CALLBACK WINAPI
WinHttpSetStatusCallback(HINTERNET hInternet, WINHTTP_STATUS_CALLBACK lpfnInternetCallback,
                         DWORD dwNotificationFlags, DWORD_PTR) {
    return Guarded<WINHTTP_STATUS_CALLBACK>(WINHTTP_INVALID_STATUS_CALLBACK, [&]() {
        auto object = FindHandle(hInternet);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WINHTTP_INVALID_STATUS_CALLBACK;
        }
        WINHTTP_STATUS_CALLBACK previous = nullptr;
        // The previous callback is read and the new one stored in one update; a null callback also
        // clears the notification flags.
        object->UpdateSettings([&](HandleSettings& s) {
            previous = s.callback;
            s.callback = lpfnInternetCallback;
            s.notificationFlags = lpfnInternetCallback != nullptr ? dwNotificationFlags : 0;
        });
        SetLastError(ERROR_SUCCESS);
        // The first call on a handle returns null; failure returns WINHTTP_INVALID_STATUS_CALLBACK
        // instead.
        return previous;
    });
}

WINBASEAPI BOOL WINAPI WinHttpCloseHandle(HINTERNET hInternet) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        // An unknown handle fails with ERROR_INVALID_HANDLE and nothing is notified.
        auto object = BeginCloseHandle(hInternet);
        if (!object) {
            return Finish(ERROR_INVALID_HANDLE);
        }
        // Cancel and wait for the running operation (its notification comes first), then the
        // closing notification, after which the handle gets no more.
        object->BeginClose();
        // The handle leaves the table before HANDLE_CLOSING is sent.
        RemoveHandle(hInternet);
        HINTERNET handle = hInternet;
        // The notification gets the address of a local copy of the handle, sized as one HINTERNET.
        object->Notify(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &handle, sizeof(handle));
        object->UpdateSettings([](HandleSettings& s) { s.callback = nullptr; });
        return Finish(ERROR_SUCCESS);
    });
}
