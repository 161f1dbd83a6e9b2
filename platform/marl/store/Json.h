// JSON helpers of the platform (UTF-8 texts).
#pragma once

#include <string>

#include <rapidjson/document.h>

#include "Status.h"

namespace marl {

// Parses text; a parse error gives E_INVALIDARG naming what (e.g. "policy") was not JSON.
Status ParseJson(const std::string& text, const char* what, rapidjson::Document& document);
// Compact text of a value (no blanks, no line breaks).
std::string WriteCompact(const rapidjson::Value& value);

// The item at a dotted path ("a.b.c") below an object: a string as its text, any other value as
// compact JSON, nothing (empty text) when a step is missing or not an object.
std::string LookupDottedPath(const rapidjson::Value& root, const std::string& path);

}  // namespace marl
