#include "com/Activation.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "com/ClassObjectTable.h"
#include "com/Guid.h"
#include "com/ServerLookupCache.h"
#include "registry/Registry.h"
#include "base/text.h"
#include "loader/Loader.h"
#include "trust/Verify.h"

namespace win32 {
namespace {

std::mutex g_resolverMutex;
InprocServerResolver g_resolver;

// DllGetClassObject of every server loaded so far, by the path activation loaded it from.
std::mutex g_serversMutex;
std::map<std::string, LPFNGETCLASSOBJECT> g_servers;

HRESULT ActivationErrorFromLookup(DWORD error) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return REGDB_E_CLASSNOTREG;
    }
    return REGDB_E_READREGDB;
}

// The default value of HKCR\CLSID\{...}\InprocServer32: the server library's path.
Result<std::string> ReadInprocServer(REFCLSID clsid) {
    char16_t guid[kGuidTextLength + 1];
    FormatGuid(clsid, guid);
    const std::u16string subKey = u"CLSID\\" + std::u16string(guid) + u"\\InprocServer32";
    const Result<HKEY> key = registry::OpenKey(HKEY_CLASSES_ROOT, subKey, 0, KEY_READ);
    if (!key.ok()) {
        return Result<std::string>::Fail(key.error);
    }
    const Result<registry::ValueData> value = registry::QueryValue(key.value, u"");
    // The value is read; closing the key only read from cannot change the answer.
    (void)registry::CloseKey(key.value);
    if (!value.ok()) {
        return Result<std::string>::Fail(value.error);
    }
    if (value.value.type != REG_SZ && value.value.type != REG_EXPAND_SZ) {
        return Result<std::string>::Fail(ERROR_INVALID_DATATYPE);
    }
    const std::u16string_view path(reinterpret_cast<const char16_t*>(value.value.data.data()),
                                   value.value.data.size() / sizeof(char16_t));
    return Utf16ToUtf8(UpToNull(path));
}

}  // namespace

Result<std::string> ResolveInprocServer(REFCLSID clsid) {
    InprocServerResolver resolver;
    {
        std::lock_guard<std::mutex> lock(g_resolverMutex);
        resolver = g_resolver;
    }
    if (resolver) {
        return resolver(clsid);
    }
    return CachedServerLookup(clsid, ReadInprocServer);
}

InprocServerResolver SetInprocServerResolverForTests(InprocServerResolver resolver) {
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    std::swap(g_resolver, resolver);
    return resolver;
}

HRESULT CheckInprocServerTrust(const std::string& path) {
    return trust::VerifyFileSignature(path);
}

HRESULT LoadInprocServer(const std::string& path, LPFNGETCLASSOBJECT* entry) {
    *entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_serversMutex);
        auto found = g_servers.find(path);
        if (found != g_servers.end()) {
            *entry = found->second;
            return S_OK;
        }
    }
    // The file is checked and loaded through one open descriptor. No lock is held while the
    // library loads: its constructors may call into COM.
    HRESULT trusted = S_OK;
    const auto library = LoadLibraryFromPath(path, [&](const std::string& opened) -> DWORD {
        trusted = CheckInprocServerTrust(opened);
        return FAILED(trusted) ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : ERROR_SUCCESS;
    });
    if (FAILED(trusted)) {
        return trusted;
    }
    if (!library.ok()) {
        return HRESULT_FROM_WIN32(library.error == ERROR_ACCESS_DENIED
                                      ? static_cast<DWORD>(ERROR_MOD_NOT_FOUND)
                                      : library.error);
    }
    auto getClassObject =
        reinterpret_cast<LPFNGETCLASSOBJECT>(::dlsym(library.value, "DllGetClassObject"));
    if (getClassObject == nullptr) {
        // The answer is CO_E_ERRORINDLL either way; a library that cannot be released only
        // stays loaded.
        (void)ReleaseModule(library.value);
        return CO_E_ERRORINDLL;
    }
    {
        // A second loader of the same file meets the same library (the loader counts
        // references); the library is never freed, so the extra reference does no harm.
        std::lock_guard<std::mutex> lock(g_serversMutex);
        g_servers.emplace(path, getClassObject);
    }
    *entry = getClassObject;
    return S_OK;
}

HRESULT GetClassObject(REFCLSID clsid, DWORD clsContext, REFIID riid, void** ppv) {
    *ppv = nullptr;
    if ((clsContext & kServerContexts) == 0) {
        return E_INVALIDARG;
    }
    if (IUnknown* registered = FindRegisteredClassObject(clsid, clsContext)) {
        const HRESULT hr = registered->QueryInterface(riid, ppv);
        registered->Release();
        return hr;
    }
    if ((clsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    const Result<std::string> server = ResolveInprocServer(clsid);
    if (!server.ok()) {
        return ActivationErrorFromLookup(server.error);
    }
    if (server.value.empty()) {
        return CO_E_DLLNOTFOUND;
    }
    LPFNGETCLASSOBJECT getClassObject = nullptr;
    const HRESULT loaded = LoadInprocServer(server.value, &getClassObject);
    if (FAILED(loaded)) {
        return loaded;
    }
    const HRESULT hr = getClassObject(clsid, riid, ppv);
    if (FAILED(hr)) {
        *ppv = nullptr;
    }
    return hr;
}

}  // namespace win32
