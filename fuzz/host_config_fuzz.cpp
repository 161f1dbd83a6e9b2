// Runs the XML application configuration parser on arbitrary input. The first byte chooses how
// the rest becomes UTF-16: bit 0 clear, one unit per byte (as a file is read); set, pairs of
// bytes as little-endian units (characters above U+00FF, surrogates and NULs appear).
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "framework/host/XMLConfigParser.h"

using zelfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    zelfuzz::QuietLogs();
    const std::u16string text = zelfuzz::Utf16Of(data + 1, size - 1, (data[0] & 1) != 0);
    Ostrand::AppConfig config;
    const Ostrand::ModuleStatus status = Ostrand::XMLConfigParser().parse(text, config);
    Check(status == MODULE_STATUS_SUCCESS || status == MODULE_STATUS_UNSUCCESSFUL ||
          status == MODULE_STATUS_DATA_ERROR || status == MODULE_STATUS_NOT_FOUND);
    // An accepted text keeps the default search folders ahead of its own.
    Check(status != MODULE_STATUS_SUCCESS ||
          (config.searchPaths.size() >= 2 &&
           config.searchPaths[0] == Ostrand::AppConfig::defaultSearchPaths()[0]));
    return 0;
}
