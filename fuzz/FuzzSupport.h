// What the fuzz targets share: a property check that stops the run, quiet logging, the two ways
// input bytes become UTF-16 text, and a private emulated machine for the parsers that read
// files or the registry.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "diagnostics/LogSink.h"
#include "zelmachine.h"

namespace zelfuzz {

// A property the code promises was broken: stop so libFuzzer keeps the input.
inline void Check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

// Every log line is formatted, as with a logger switched on, and then dropped.
inline void QuietLogs() {
    static const bool quiet = [] {
        ETWLogging::SetLogSinkHook([](const ETWLogging::LogRecord&) {});
        return true;
    }();
    (void)quiet;
}

// rawUnits false: one unit per byte (as a file is read); true: pairs of bytes as little-endian
// units, so characters above U+00FF, surrogates and NULs appear.
inline std::u16string Utf16Of(const uint8_t* data, size_t size, bool rawUnits) {
    std::u16string text;
    if (rawUnits) {
        for (size_t i = 0; i + 1 < size; i += 2) {
            text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
        }
    } else {
        text.assign(data, data + size);
    }
    return text;
}

// A fresh emulated machine in a temporary folder, named by ZEL_MACHINE_ROOT and set up (registry
// and settings) on first use; removed when the run ends normally. One per process.
class Machine {
public:
    static const Machine& Get(bool setUp) {
        static Machine* machine = [] {
            auto* made = new Machine();
            char folder[] = "/tmp/zel-fuzz-XXXXXX";
            Check(::mkdtemp(folder) != nullptr);
            made->root_ = folder;
            ::setenv("ZEL_MACHINE_ROOT", folder, 1);
            ::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(Get(false).root_, ignored);
            });
            return made;
        }();
        static bool setUpDone = false;
        if (setUp && !setUpDone) {
            Check(ZelSetUpMachine() == 0);
            setUpDone = true;
        }
        return *machine;
    }

    const std::string& root() const { return root_; }
    // A file of the machine's scratch folder (not under the emulated drive).
    std::string Scratch(const std::string& name) const { return root_ + "/fuzz-" + name; }

private:
    std::string root_;
};

// Replaces a file's content with the bytes given.
inline void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace zelfuzz
