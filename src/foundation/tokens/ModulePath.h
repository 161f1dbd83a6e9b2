// The process image path split into drive, folder, file name and extension, as the $(App.*)
// tokens give it. Filled once per process; tests may put other parts in its place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Ambertide {
namespace internal {

// Part flags, combinable: which parts GetModulePathPart concatenates.
enum ModulePathPart : uint8_t {
    kPathDrive = 1,
    kPathFolder = 2,
    kPathName = 4,
    kPathExtension = 8,
};

struct ModulePathParts {
    std::u16string drive;      // "C:" or empty (at most 3 characters)
    std::u16string folder;     // up to and including the last separator (at most 256)
    std::u16string name;       // file name without extension (at most 256)
    std::u16string extension;  // from the last dot of the file name on (at most 256)
};

// Splits a path as the secure wide path splitter of the C run-time does: '\' and '/' both
// separate, a drive is a letter and a colon at the start. When one part does not fit its buffer
// (drive 4, the others 257 characters, terminator included) every part is left empty and the
// answer is false.
bool SplitModulePath(std::u16string_view path, ModulePathParts& parts);

// Tests: use these parts in place of the process image's (nullptr restores the real ones). The
// caller keeps the object alive while it is set.
void SetModulePathPartsForTests(const ModulePathParts* parts);

}  // namespace internal

// Fills the process image path parts once per process (thread-safe); parts stay empty when the
// image path cannot be read within 260 characters.
void InitModulePathParts();

namespace internal {
// The process image parts whose flags are set, in the order drive, folder, name, extension.
std::u16string ModulePathPartsText(uint8_t flags);
}  // namespace internal

}  // namespace Ambertide
