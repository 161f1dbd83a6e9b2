// Runs the service platform store's JSON handling on arbitrary text, in a private machine: the
// parser with the compact writer and the dotted-path lookup, and the checks the store makes
// before it keeps an application document, the application information or the token table.
// The first line of the input is a dotted path, the rest the document. What the store keeps
// must be compact JSON that parses to the same document.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <rapidjson/document.h>

#include "DataFiles.h"
#include "FuzzSupport.h"
#include "Json.h"

using zelfuzz::Check;

namespace {

// Equal documents, but for the last bits of floating numbers: RapidJSON reads long numbers
// without full precision, so a number written back may read one unit in the last place off.
bool Same(const rapidjson::Value& a, const rapidjson::Value& b) {
    if (a.IsDouble() && b.IsDouble()) {
        const double x = a.GetDouble();
        const double y = b.GetDouble();
        return x == y || std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
    }
    if (a.GetType() != b.GetType()) {
        return false;
    }
    if (a.IsArray()) {
        if (a.Size() != b.Size()) {
            return false;
        }
        for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
            if (!Same(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    if (a.IsObject()) {
        if (a.MemberCount() != b.MemberCount()) {
            return false;
        }
        for (auto ia = a.MemberBegin(), ib = b.MemberBegin(); ia != a.MemberEnd(); ++ia, ++ib) {
            if (ia->name != ib->name || !Same(ia->value, ib->value)) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// The stored text is the compact form of what was given, and reads back as the same document.
void CheckStored(const std::optional<std::string>& stored, const rapidjson::Document& given) {
    Check(stored.has_value());
    rapidjson::Document back;
    Check(marl::ParseJson(*stored, "stored", back).ok());
    Check(Same(back, given));
    Check(stored->find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelfuzz::Machine::Get(true);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string path = newline == std::string::npos ? "" : input.substr(0, newline);
    const std::string text = newline == std::string::npos ? input : input.substr(newline + 1);

    rapidjson::Document document;
    if (!marl::ParseJson(text, "document", document).ok()) {
        return 0;
    }
    const std::string compact = marl::WriteCompact(document);
    rapidjson::Document again;
    Check(marl::ParseJson(compact, "compact", again).ok() && Same(again, document));
    if (document.IsObject()) {
        (void)marl::LookupDottedPath(document, path);
    }

    std::optional<std::string> stored;
    if (marl::WriteAppDocument(marl::AppDocument::Policy, "fuzz.app", text).ok()) {
        Check(marl::ReadAppDocument(marl::AppDocument::Policy, "fuzz.app", stored).ok());
        CheckStored(stored, document);
    }
    if (marl::WriteAppInfo(text).ok()) {
        Check(marl::ReadAppInfo(stored).ok());
        CheckStored(stored, document);
    }
    if (marl::WriteTokenTable(text).ok()) {
        Check(marl::ReadTokenTable(stored).ok());
        CheckStored(stored, document);
    }
    (void)marl::ValidateAppId(path);
    return 0;
}
