// Reads the host table's packed records (Brantock.h) into descriptions. Every field is read with
// memcpy at its offset and every string is copied, so nothing points into the caller's memory
// afterwards. A record that breaks the rules (version not 1, a null string, a count with a null
// pointer) gives BRANTOCK_STATUS_INVALID_PARAMETER and no description.
#pragma once

#include <cstdint>
#include <vector>

#include "brantock/ModuleManager.h"

namespace brantock {

uint32_t ReadApplicationRecord(const uint8_t* record, ApplicationDescription& out);
uint32_t ReadModuleRecords(const uint8_t* records, uint64_t count,
                           std::vector<ModuleDescription>& out);
uint32_t ReadParameterPairs(const uint8_t* pairs, uint64_t count, Parameters& out);

}  // namespace brantock
