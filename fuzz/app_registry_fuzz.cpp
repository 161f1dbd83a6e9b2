// Runs the registrar's reader of the application registry file ("appregistry.json", UTF-16LE
// JSON) on arbitrary files, in a private machine: the registry provider opens the file and reads
// its application codes. A registry read must be written back as a file that reads as the same
// codes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "foundation/HelperFunctions.h"
#include "programs/registrar/FileIO.h"
#include "programs/registrar/JSONParser.h"
#include "programs/registrar/ReferenceProvider.h"

using zelfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelfuzz::QuietLogs();
    static const std::string path = zelfuzz::Machine::Get(true).Scratch("appregistry.json");
    static const std::string copy = path + ".again";
    zelfuzz::WriteBytes(path, data, size);

    const auto fileIO = std::make_shared<Messaging::FileIO>();
    Messaging::JSONReferenceProvider provider(std::make_shared<Messaging::JSONParser>(), fileIO,
                                              helper::ToWString(path));
    Messaging::ReferenceSet references;
    if (!provider.Open() || !provider.ReadReferences(references)) {
        return 0;
    }
    provider.Close();

    Messaging::JSONReferenceProvider writer(std::make_shared<Messaging::JSONParser>(), fileIO,
                                            helper::ToWString(copy));
    Check(writer.Open());
    Check(writer.WriteReferences(references));
    writer.Close();
    Messaging::JSONReferenceProvider reader(std::make_shared<Messaging::JSONParser>(), fileIO,
                                            helper::ToWString(copy));
    Messaging::ReferenceSet again;
    Check(reader.Open() && reader.ReadReferences(again));
    Check(again == references);
    return 0;
}
