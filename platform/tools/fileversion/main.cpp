// fileversion: prints the version record of a file, as the emulated machine's version
// functions read it.
//   fileversion <file>...
// Exit code: 0 printed, 1 a file has no version record (or cannot be read), 2 usage.
#include <cstdio>
#include <string>

#include "zeltool/CodeText.h"
#include "zeltool/Conventions.h"
#include "zeltool/ProgramFiles.h"
#include "zeltool/VersionRecord.h"

namespace {

constexpr char kUsage[] =
    "usage: fileversion <file>...\n"
    "  Prints the version record of each file (its fixed versions, file type and strings).\n"
    "  --help     this text\n"
    "  --version  the version record of fileversion itself\n"
    "Exit code: 0 printed, 1 a file has no record or cannot be read, 2 usage.\n";

constexpr zeltool::ToolSpec kTool{.name = "fileversion", .usage = kUsage};

}  // namespace

int main(int argc, char** argv) {
    zeltool::SetProgramFileMask();
    if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
        return *exit;
    }
    int first = 1;
    if (first < argc && std::string(argv[first]) == "--") {
        ++first;
    }
    if (first >= argc) {
        return zeltool::UsageError(kTool, "no file named");
    }
    int result = 0;
    for (int i = first; i < argc; ++i) {
        if (i > first) {
            std::printf("\n");
        }
        const DWORD error = zeltool::PrintVersionRecord(argv[i], stdout);
        if (error != ERROR_SUCCESS) {
            result =
                zeltool::Fail(kTool.name, std::string(argv[i]) + ": no version record: error " +
                                              zeltool::CodeText(zeltool::CodeKind::Win32, error));
        }
    }
    return result;
}
