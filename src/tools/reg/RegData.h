// Value data of the reg tool in its two text forms: the command line's (/t and /d, and the
// lines `reg query` prints) and the export file's (`"name"=dword:00000005`, `hex(7):...`).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "minwindef.h"

namespace regtool {

struct Data {
    DWORD type = 0;
    std::vector<BYTE> bytes;
};

// REG_SZ for "REG_SZ" and so on; nothing for an unknown name.
std::optional<DWORD> TypeFromName(const std::string& name);
std::string TypeName(DWORD type);

// Data given with /d for a type given with /t; nothing when it does not parse (a DWORD that is
// not a number or does not fit, binary that is not hex digits). `separator` splits REG_MULTI_SZ.
std::optional<Data> ParseCommandLineData(DWORD type, const std::string& text,
                                         const std::string& separator);

// The text `reg query` prints for a value.
std::string FormatForQuery(const Data& data);

// One value line of an export file (without the line break) and its reverse.
std::string FormatExportLine(const std::string& name, bool isDefault, const Data& data);
struct ExportValue {
    std::string name;
    bool isDefault = false;
    bool remove = false;  // "name"=-
    Data data;
};
std::optional<ExportValue> ParseExportLine(const std::string& line);

// UTF-16LE bytes of a UTF-8 text, with or without the terminator.
std::vector<BYTE> Utf16Bytes(const std::string& utf8, bool terminator);
// The UTF-8 text of UTF-16LE bytes, up to the first null.
std::string TextOf(const std::vector<BYTE>& utf16);

}  // namespace regtool
