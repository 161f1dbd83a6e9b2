// Error codes as the tools print them: the number and its text, from one table, so that
// "failed with error 87" reads "failed with error 87 (The parameter is incorrect.)" in every tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeltool {

enum class CodeKind {
    Win32,            // a Win32 error number, printed in decimal
    HResult,          // an HRESULT, printed as 0x%08X
    BusStatus,        // a status of the message bus (and module manager), 0x%08X
    MessagingResult,  // a result code of the messaging services, in decimal
    WebResult,        // what the sequencer does with a message web request's result, in decimal
    ReplyStatus,      // the status of a bus request's reply, in decimal
};

// The code's text alone ("The parameter is incorrect."); empty when the table has none.
std::string CodeMeaning(CodeKind kind, uint32_t code);

// The number and its text: "87 (The parameter is incorrect.)", "0x8000000D (...)"; the number
// alone when the table has no text for it.
std::string CodeText(CodeKind kind, uint32_t code);

// The codes an operator meets that stand in a line of the outbox or a trace, each as CodeText
// prints it ("12029 (A connection with the server could not be established)"), in the order
// they stand, each once: hexadecimal codes the table knows (also written in decimal, signed or
// not), the system's reschedule and retry results (449, 1201, 1237), reply statuses where the
// words before name one ("reply status 2", "The reply failed with error code : 2"), the request
// runner's results ("Status Code: 6"), and the Win32 codes of timeouts, connections, quotas, a
// full disk, corrupt or oversized files and missing elements. Other numbers (counts, ids, lengths)
// are left alone. In a JSON object only the fields that carry codes are read (an event's result and
// label, a report's text, a reply's status): labels, ids and sizes are not codes.
std::vector<std::string> CodesInLine(std::string_view line);

// The lines of a text, each followed by "  codes: <code text>; ..." when it holds such codes:
// the annotated view of the outbox tools. The text itself is unchanged.
std::string WithCodeTexts(std::string_view text);

// The outbox tools' choice of view: "--codes" annotates, "--raw" prints the file as it is; with
// neither (an empty option) the view is annotated when standard output is a terminal, so
// scripts reading a pipe get the file as it is. False for any other option.
bool CodesOption(const std::string& option, bool* annotate);

}  // namespace zeltool
