// Export and import of a registry subtree as a text file in the registry editor's format
// ("Windows Registry Editor Version 5.00", [key] sections, "name"=value lines). Files are
// written in UTF-8; both UTF-8 and UTF-16LE (with its byte-order mark) files are read.
#pragma once

#include <string>

#include "RegKeys.h"

namespace regtool {

// Writes the key and everything below it to `file`; 0 or a registry error, or -1 when the file
// cannot be written (`message` says why).
LSTATUS ExportTree(const KeyPath& path, REGSAM view, const std::string& file, std::string& message);

// Applies every section of `file`; 0, a registry error, or -1 for a file that cannot be read or
// parsed (`message` names the line).
LSTATUS ImportFile(const std::string& file, REGSAM view, std::string& message);

// Reads and checks `file` as ImportFile does, without changing the registry.
LSTATUS CheckImportFile(const std::string& file, std::string& message);

}  // namespace regtool
