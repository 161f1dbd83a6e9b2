// Error codes as the tools print them: the number and its text, from one table, so that
// "failed with error 87" reads "failed with error 87 (The parameter is incorrect.)" in every tool.
#pragma once

#include <cstdint>
#include <string>

namespace zeltool {

enum class CodeKind {
    Win32,            // a Win32 error number, printed in decimal
    HResult,          // an HRESULT, printed as 0x%08X
    BusStatus,        // a status of the message bus (and module manager), 0x%08X
    MessagingResult,  // a result code of the messaging services, in decimal
};

// The code's text alone ("The parameter is incorrect."); empty when the table has none.
std::string CodeMeaning(CodeKind kind, uint32_t code);

// The number and its text: "87 (The parameter is incorrect.)", "0x8000000D (...)"; the number
// alone when the table has no text for it.
std::string CodeText(CodeKind kind, uint32_t code);

}  // namespace zeltool
