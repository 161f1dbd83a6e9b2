// Why a registrar run failed, in one line for the program's standard error. The run answers
// with its exit code alone, so the reason is worked out from the command line and from the
// application registry as the run found it: a snapshot taken just before it.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "programs/registrar/FileIO.h"
#include "programs/registrar/RegistrarAPI.h"

namespace Registrar {

// The application registry as a run finds it.
struct RegistrySnapshot {
    bool taken = false;       // only for a well-formed -register=<code> or -unregister=<code>
    bool dataFolder = false;  // the kit's data folder is known
    std::u16string path;      // the registry file
    bool exists = false;
    bool readable = false;
    std::set<std::u16string> codes;
};

// The registry before a run of these arguments (nothing, for arguments the run refuses anyway).
RegistrySnapshot TakeSnapshot(const std::vector<std::u16string>& arguments, RegistrarAPI& api,
                              const std::shared_ptr<Messaging::IFileIO>& fileIO);

// The reason (UTF-8) a run of these arguments, which found the registry as `before` says,
// failed. A long code or argument is shown shortened.
std::string FailureReason(const std::vector<std::u16string>& arguments,
                          const RegistrySnapshot& before, RegistrarAPI& api);

}  // namespace Registrar
