/*
 * Registers or unregisters an in-process server library by loading it from its absolute path and
 * calling its exported entries, and turns every failure into an HRESULT with a readable message.
 * RunServerRegistration wraps Run in ComGuard. Run checks the options, resolves the path and loads
 * the library through CheckInprocServerTrust. It then hands a LoadedServer to RunEntries, which
 * picks which of DllRegisterServer, DllUnregisterServer and DllInstall to call and in what order.
 * The library stays loaded until RunEntries has returned.
 */
#include "comserver/ServerRegistration.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>

#include "com/Activation.h"
#include "com/ComGuard.h"
#include "loader/Loader.h"

namespace comserver {
namespace {

using RegisterEntry = HRESULT (*)();
using InstallEntry = HRESULT (*)(BOOL install, PCWSTR commandLine);

// Formats the code as 0x and eight upper-case hex digits, E_INVALIDARG as 0x80070057, for example;
// the 16-byte buffer holds those ten characters and the terminator.
std::string HResultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

RegistrationResult Failure(HRESULT hr, std::string message) {
    return RegistrationResult{hr, std::move(message)};
}

// One loaded library and the entries looked up in it.
class LoadedServer {
public:
    explicit LoadedServer(void* handle) : handle_(handle) {}
    LoadedServer(const LoadedServer&) = delete;
    LoadedServer& operator=(const LoadedServer&) = delete;
    // A library that cannot be released stays loaded until the process ends, which is all a
    // failed release means here.
    ~LoadedServer() { (void)win32::ReleaseModule(handle_); }

    // Looks an export up by name and casts it to the entry's function type; null when the library
    // has no such export, which both callers report as CO_E_ERRORINDLL.
    template <typename Entry>
    Entry Find(const char* name) const {
        return reinterpret_cast<Entry>(::dlsym(handle_, name));
    }

private:
    void* handle_;
};

RegistrationResult CallRegisterEntry(const LoadedServer& server, const std::string& path,
                                     const char* name) {
    const auto entry = server.Find<RegisterEntry>(name);
    if (entry == nullptr) {
        return Failure(CO_E_ERRORINDLL, path + " exports no " + name);
    }
    // Only a failed HRESULT counts as failure, so success codes other than S_OK pass through as
    // success.
    const HRESULT hr = entry();
    if (FAILED(hr)) {
        return Failure(hr, std::string(name) + " in " + path + " failed with " + HResultText(hr));
    }
    return {};
}

RegistrationResult CallInstallEntry(const LoadedServer& server, const ServerRegistration& request,
                                    bool install) {
    const auto entry = server.Find<InstallEntry>("DllInstall");
    if (entry == nullptr) {
        return Failure(CO_E_ERRORINDLL, request.path + " exports no DllInstall");
    }
    const HRESULT hr = entry(install ? TRUE : FALSE, request.installCommand.c_str());
    if (FAILED(hr)) {
        return Failure(hr, "DllInstall in " + request.path + " failed with " + HResultText(hr));
    }
    return {};
}

// Uninstalling is installing in reverse: DllInstall(FALSE) before DllUnregisterServer, each only
// if asked for, stopping at the first failure. Installing runs DllRegisterServer unless skipped,
// then DllInstall(TRUE) only with install set.
RegistrationResult RunEntries(const LoadedServer& server, const ServerRegistration& request) {
    const bool registerEntry = !request.skipRegisterEntry;
    if (request.unregister) {
        if (request.install) {
            RegistrationResult result = CallInstallEntry(server, request, false);
            if (FAILED(result.hr)) {
                return result;
            }
        }
        return registerEntry ? CallRegisterEntry(server, request.path, "DllUnregisterServer")
                             : RegistrationResult{};
    }
    if (registerEntry) {
        RegistrationResult result = CallRegisterEntry(server, request.path, "DllRegisterServer");
        if (FAILED(result.hr) || !request.install) {
            return result;
        }
    }
    RegistrationResult result = CallInstallEntry(server, request, true);
    // The unregister call's own result is dropped, so the caller sees the install's failure.
    if (FAILED(result.hr) && registerEntry) {
        // Nothing is left half-done: a failed install takes back the registration.
        CallRegisterEntry(server, request.path, "DllUnregisterServer");
    }
    return result;
}

RegistrationResult Run(const ServerRegistration& request) {
    // Skipping the register entry leaves nothing to call unless DllInstall is asked for, so that
    // pairing is refused before anything is loaded.
    if (request.skipRegisterEntry && !request.install) {
        return Failure(E_INVALIDARG, "/n needs /i");
    }
    std::error_code error;
    // The entries' messages name this absolute path; the messages built here name the path as it
    // was given.
    const std::string path = std::filesystem::absolute(request.path, error).string();
    if (error) {
        return Failure(E_INVALIDARG, "Cannot resolve " + request.path);
    }
    // The check's HRESULT is kept outside the callback and tested before library.ok(), so a failed
    // check is reported with its own code rather than the load's error.
    HRESULT trusted = S_OK;
    const auto library = win32::LoadLibraryFromPath(path, [&](const std::string& opened) {
        trusted = win32::CheckInprocServerTrust(opened);
        return FAILED(trusted) ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : DWORD{ERROR_SUCCESS};
    });
    if (FAILED(trusted)) {
        return Failure(trusted, request.path + " is not trusted (" + HResultText(trusted) + ")");
    }
    if (!library.ok()) {
        const HRESULT hr = HRESULT_FROM_WIN32(library.error);
        return Failure(hr, "Cannot load " + request.path + " (" + HResultText(hr) + ")");
    }
    const LoadedServer server(library.value);
    ServerRegistration absolute = request;
    absolute.path = path;
    return RunEntries(server, absolute);
}

}  // namespace

RegistrationResult RunServerRegistration(const ServerRegistration& request) {
    RegistrationResult result;
    // ComGuard's return value overwrites hr; when it comes back failed and Run left no message, a
    // generic one naming the path and code is filled in below.
    result.hr = win32::ComGuard([&] {
        result = Run(request);
        return result.hr;
    });
    if (FAILED(result.hr) && result.message.empty()) {
        result.message =
            "Registration of " + request.path + " failed with " + HResultText(result.hr);
    }
    return result;
}

}  // namespace comserver
