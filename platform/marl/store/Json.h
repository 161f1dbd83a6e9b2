// JSON helpers of the platform (UTF-8 texts).
#pragma once

#include <optional>
#include <string>

#include <rapidjson/document.h>

#include "Status.h"

namespace marl {

// Parses text; a parse error (text that is not UTF-8 included) gives E_INVALIDARG naming what
// (e.g. "policy") was not JSON.
Status ParseJson(const std::string& text, const char* what, rapidjson::Document& document);
// Compact text of a value (no blanks, no line breaks).
std::string WriteCompact(const rapidjson::Value& value);

// The item at a dotted path ("a.b.c") below an object: a string as its text, any other value as
// compact JSON; nothing when a step is missing or not an object.
std::optional<std::string> FindDottedPath(const rapidjson::Value& root, const std::string& path);
// The same with an empty text for nothing.
std::string LookupDottedPath(const rapidjson::Value& root, const std::string& path);

}  // namespace marl
