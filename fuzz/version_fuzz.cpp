// Runs the version record readers on arbitrary input. Bit 0 of the first byte chooses:
//   0  the rest is a file whose version record is asked for (an ELF file's note section, as
//      GetFileVersionInfoW reads any file it is pointed at);
//   1  the rest is a note descriptor ("Name=Value" texts).
// A record read either way is laid out as the block the version functions hand out, and every
// name it holds is queried back from that block.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "version/VersionRecord.h"

using zelfuzz::Check;

namespace {

void QueryAll(const win32::VersionRecord& record) {
    const std::vector<uint8_t> block = win32::BuildVersionBlock(record);
    Check(win32::QueryVersionBlock(block.data(), u"\\").ok());
    (void)win32::QueryVersionBlock(block.data(), u"\\VarFileInfo\\Translation");
    for (const auto& [name, value] : record.entries) {
        std::u16string path = u"\\StringFileInfo\\040904B0\\";
        path.append(name.begin(), name.end());
        (void)win32::QueryVersionBlock(block.data(), path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        static const std::string path = zelfuzz::Machine::Get(false).Scratch("file.so");
        zelfuzz::WriteBytes(path, data + 1, size - 1);
        auto record = win32::ReadVersionRecord(path);
        if (record.ok()) {
            QueryAll(record.value);
        }
    } else {
        auto record = win32::ParseVersionDescriptor(
            std::string(reinterpret_cast<const char*>(data + 1), size - 1));
        if (record.ok()) {
            QueryAll(record.value);
        }
    }
    return 0;
}
