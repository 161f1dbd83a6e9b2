// The host table of Brantock.so (BrantockHostFunctions in Brantock.h): each used position is one
// call into a ModuleManager instance, named by the id the create entry handed out. Every entry
// catches everything and returns a status.
#pragma once

#include "Brantock.h"
#include "brantock/ModuleManager.h"

namespace brantock {

const BrantockHostFunctions* HostTable();

// How the table's instances are made (tests give the manager a stand-in loader); the default
// makes a manager with default options.
void SetHostManagerOptions(std::function<ManagerOptions()> make);

}  // namespace brantock
