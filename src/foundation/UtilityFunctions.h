// Utility functions the messaging code and the modules share: case and white space, a file
// lister, the internet connectivity test and a UUID maker.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace helper {

// Every byte lower-cased by the classic locale.
std::string ToLowerA(const std::string& text);
// Replaces every occurrence, searching on after each inserted replacement (so a replacement
// that holds the search text is not replaced again); an empty search text changes nothing.
// Builds the new text in one pass: time and memory grow with the text's length.
void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement);
// ReplaceAll that gives up once the result would be longer than maxSize bytes: false, with the
// text unchanged. A text that has no occurrence (or an empty search text) is kept and answers
// whether it is within maxSize.
bool ReplaceAllWithin(std::string& text, const std::string& search, const std::string& replacement,
                      size_t maxSize);
// Appends folder + "\" + name for every entry of the folder the pattern matches ("." and ".."
// included when the pattern matches them). Always 0.
int GetFiles(const std::u16string& folder, const std::u16string& pattern,
             std::vector<std::u16string>& files);
// 1 connected to the internet, 0 not, -1 when the question could not be asked (COM refused on
// this thread, the class or its answer failed).
int IsConnectedToInternet();
// A new UUID as lower-case text in the 8-4-4-4-12 form; empty when UuidCreate answers 1739.
std::string CreateUUIDString();
// The text before the first occurrence of the separator, or the whole text.
std::u16string SubstringBefore(const std::u16string& text, const std::u16string& separator);
// Removes, from both ends, what the classic locale classes as space or blank.
std::u16string& TrimWhitespace(std::u16string& text);
void ToLowerInPlace(std::u16string& text);

// Where IsConnectedToInternet gets its answer. The default asks the Network List Manager class,
// with COM initialised on the calling thread for the question only; tests replace it.
// Passing an empty function restores the default. Returns the previous probe.
using ConnectivityProbe = std::function<int()>;
ConnectivityProbe SetConnectivityProbe(ConnectivityProbe probe);

}  // namespace helper
