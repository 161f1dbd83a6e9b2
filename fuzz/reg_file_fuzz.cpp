// Runs the reg tool's readers of registry files (".reg" imports) on arbitrary input. Bit 0 of
// the first byte chooses:
//   0  the rest is a file to import, read and checked line by line as an import does before it
//      changes anything;
//   1  the rest is one value line of such a file; a value it reads must be written back as a
//      line that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "RegData.h"
#include "RegFile.h"

using zelfuzz::Check;

namespace {

void FuzzFile(const uint8_t* data, size_t size) {
    static const std::string path = zelfuzz::Machine::Get(false).Scratch("import.reg");
    zelfuzz::WriteBytes(path, data, size);
    std::string message;
    const LSTATUS result = regtool::CheckImportFile(path, message);
    Check(result == ERROR_SUCCESS || (result == -1 && !message.empty()));
}

void FuzzLine(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    auto value = regtool::ParseExportLine(line);
    if (!value || value->remove) {
        return;
    }
    (void)regtool::FormatForQuery(value->data);
    const std::string written =
        regtool::FormatExportLine(value->name, value->isDefault, value->data);
    auto again = regtool::ParseExportLine(written);
    Check(again.has_value());
    Check(again->name == value->name && again->isDefault == value->isDefault && !again->remove &&
          again->data.type == value->data.type && again->data.bytes == value->data.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        FuzzFile(data + 1, size - 1);
    } else {
        FuzzLine(data + 1, size - 1);
    }
    return 0;
}
