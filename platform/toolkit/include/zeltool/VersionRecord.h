// The version record of a file as the machine's version functions read it, printed the one way
// fileversion and every program's --version print it.
#pragma once

#include <cstdio>
#include <string>

#include <windows.h>

namespace zeltool {

// Prints "File: <path>", the fixed versions and file type, and each translation's strings.
// ERROR_SUCCESS, or the version functions' error when the file has no record or cannot be read
// (nothing is printed then).
DWORD PrintVersionRecord(const std::string& path, std::FILE* out);

// The file of the running program.
std::string OwnProgramPath();

}  // namespace zeltool
