// Helpers for tests that load the test module library (BrantockTestModule.so).
#pragma once

#include <dlfcn.h>
#include <elf.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "brantock/ModuleManager.h"

namespace brantocktest {

// The longest a test waits for what it expects before it fails.
inline constexpr std::chrono::seconds kFailsafe{30};

// Keeps the test module library mapped for the whole test process. A module library's process
// logger state is made once and never freed (like the logger of a program), so unmapping the
// library would leave it unreachable, which the leak checker reports. The manager still opens
// and closes the library for each load; CountingLoader counts that.
inline void* const kPinnedTestModule = dlopen(ZEL_PATH_BrantockTestModule, RTLD_NOW | RTLD_LOCAL);

// The default loader, counting the libraries it opens and closes.
class CountingLoader : public brantock::LibraryLoader {
public:
    void* Open(const std::string& path, std::string& error) override {
        void* library = inner_->Open(path, error);
        opened += library != nullptr ? 1 : 0;
        return library;
    }
    void* Symbol(void* library, const char* name) override { return inner_->Symbol(library, name); }
    void Close(void* library) override {
        ++closed;
        inner_->Close(library);
    }
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};

private:
    std::shared_ptr<brantock::LibraryLoader> inner_ = brantock::MakeDefaultLibraryLoader();
};

// ASCII texts between the tests' narrow strings and the bus's UTF-16 ones.
inline std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

inline std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// Checks `done` every 10 ms until it holds, for at most 30 seconds (a failsafe, not a delay).
inline bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The test module's description: its folder and file taken from the built library's path.
inline brantock::ModuleDescription TestModuleDescription(std::u16string name = u"TestModule") {
    const std::string path = ZEL_PATH_BrantockTestModule;
    const size_t slash = path.rfind('/');
    brantock::ModuleDescription module;
    module.name = std::move(name);
    module.binaryPath = std::u16string(path.begin(), path.begin() + slash);
    module.binaryFile = std::u16string(path.begin() + slash + 1, path.end());
    module.logGroupName = u"TestModuleLog";
    return module;
}

// The names of the functions and objects a shared library exports (defined, global or weak,
// in its dynamic symbol table), read from the file.
inline std::set<std::string> ExportedSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
    std::set<std::string> names;
    if (file.size() < sizeof(Elf64_Ehdr)) {
        return names;
    }
    const auto* elf = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + elf->e_shoff);
    for (int i = 0; i < elf->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) {
            continue;
        }
        const char* strings = file.data() + sections[sections[i].sh_link].sh_offset;
        const auto* symbols =
            reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
        const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        for (size_t s = 0; s < count; ++s) {
            const unsigned bind = ELF64_ST_BIND(symbols[s].st_info);
            if (symbols[s].st_shndx != SHN_UNDEF &&
                (bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE)) {
                names.insert(strings + symbols[s].st_name);
            }
        }
    }
    return names;
}

// The lines of a trace file, each split into its step and the thread id after the last space.
struct TraceLine {
    std::string step;
    std::string thread;
};

inline std::vector<TraceLine> ReadTrace(const std::string& path) {
    std::ifstream in(path);
    std::vector<TraceLine> lines;
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.rfind(' ');
        lines.push_back({line.substr(0, space), line.substr(space + 1)});
    }
    return lines;
}

inline std::vector<std::string> Steps(const std::vector<TraceLine>& lines) {
    std::vector<std::string> steps;
    for (const auto& line : lines) {
        steps.push_back(line.step);
    }
    return steps;
}

}  // namespace brantocktest
