// The bus library's table of ten operations, for the library's exports and for programs and
// libraries that link the bus's parts directly (the module manager's own connection).
#pragma once

#include "Tidewire.h"

namespace tidewire {

const TidewireFunctionTable* FunctionTable();

}  // namespace tidewire
