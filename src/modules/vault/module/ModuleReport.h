// The vault module object's exception report: logged under its own name with the messaging
// code's error id.
#pragma once

#include "diagnostics/exception/QnException.h"
#include "foundation/logging/FormatAt.h"

namespace vault_module {

template <typename... Args>
void Report(const char16_t* function, Ambertide::FormatAt format, const Args&... args) {
    LogException(u"CVessoryModuleImpl", function, format.line, u"12000008", u"Error", format.text,
                 args...);
}

}  // namespace vault_module
