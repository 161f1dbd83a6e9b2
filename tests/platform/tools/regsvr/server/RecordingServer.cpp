// A server library for the regsvr tests: each entry (and the library's constructor) appends a
// line to the file named by ZEL_REGSVR_TEST_LOG, so a test sees what ran and in which order.
// DllInstall fails when its text is "fail"; DllRegisterServer registers one class through the
// shared self-registration, so the registered path can be checked.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <objbase.h>

#include "base/text.h"
#include "comserver/Registration.h"

namespace {

// {6D1F4A52-3C8B-4E27-9A10-5B2E7C4D8F61}
constexpr CLSID kRecordingClass = {
    0x6d1f4a52, 0x3c8b, 0x4e27, {0x9a, 0x10, 0x5b, 0x2e, 0x7c, 0x4d, 0x8f, 0x61}};
const CLSID* const kClasses[] = {&kRecordingClass};

void Record(const std::string& line) {
    const char* log = std::getenv("ZEL_REGSVR_TEST_LOG");
    if (log == nullptr) {
        return;
    }
    if (FILE* file = std::fopen(log, "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

__attribute__((constructor)) void Loaded() {
    Record("loaded");
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID, REFIID, LPVOID* object) {
    *object = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllRegisterServer() {
    Record("register");
    return comserver::RegisterInprocServer(reinterpret_cast<const void*>(&DllGetClassObject),
                                           kClasses);
}

STDAPI DllUnregisterServer() {
    Record("unregister");
    return comserver::UnregisterClasses(kClasses);
}

STDAPI DllInstall(BOOL install, PCWSTR commandLine) {
    const std::string text = win32::Utf16ToUtf8Lossy(commandLine == nullptr ? u"" : commandLine);
    Record(std::string(install ? "install " : "uninstall ") + text);
    return text == "fail" ? E_FAIL : S_OK;
}
