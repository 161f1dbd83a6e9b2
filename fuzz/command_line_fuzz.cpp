// Runs what reads the runner's command line on arbitrary bytes: the program's arguments become
// one UTF-16 line (bytes that are not UTF-8 replaced), which the request parameters are parsed
// from; the same bytes as a Windows command line are split into arguments, and arguments
// joined back into a line must split into the same arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zeltext.h>

#include "FuzzSupport.h"
#include "messaging/params/MessagingParams.h"
#include "process/CommandLine.h"

using zelfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelfuzz::QuietLogs();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto line = zel::text::ToUtf16(bytes, zel::text::Invalid::Replace);
    Check(line.has_value());

    Messaging::MessagingParams params;
    if (params.ParseCmdLine(*line) && !params.IsCleanupLine(*line)) {
        Check(!params.GetAppID().empty());
    }

    const std::vector<std::u16string> arguments = win32::SplitCommandLine(*line);
    if (!arguments.empty() && arguments[0].find_first_of(u" \t\"") == std::u16string::npos &&
        !arguments[0].empty()) {
        Check(win32::SplitCommandLine(win32::JoinCommandLine(arguments)) == arguments);
    }
    return 0;
}
