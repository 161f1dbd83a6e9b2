// Which image a module handle of the logger names, and its path. The process logger's identity
// names an image by module handle; a null handle in the identity means the image that contains
// the logging code, which each library (and the program) has its own copy of.
#pragma once

#include <string>

#include <windows.h>

namespace ETWLogging::internal {

// The handle that stands for the image containing this copy of the logging code. It is the
// address of a private object of that image, so two libraries never share it.
HMODULE ThisImageModule();

// The full path of an image: null names the process image, ThisImageModule() the image holding
// this code, anything else a module handle of the library loader. Empty when it cannot be read.
std::u16string ModuleImagePath(HMODULE module);

// The file name after the last folder separator ('\' or '/'); false when there is none.
bool SplitFileName(const std::u16string& path, std::u16string& folder, std::u16string& name);

// A file name up to its last "." (the whole name when it has none).
std::u16string StripExtension(const std::u16string& name);

}  // namespace ETWLogging::internal
