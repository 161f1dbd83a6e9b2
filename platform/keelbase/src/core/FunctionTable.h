// The bus library's table of ten operations, for the library's exports and for programs and
// libraries that link the bus's parts directly (the module manager's own connection).
#pragma once

#include "Tidewire.h"

namespace tidewire {

const TidewireFunctionTable* FunctionTable();

// TidewireSubscribeFromUser (see Tidewire.h), beside the table.
uint32_t SubscribeFromUser(TidewireHandle handle, void* context, TidewireMessageCallback callback,
                           const char16_t* name, uint32_t uid, uint32_t* subscriptionId);

}  // namespace tidewire
