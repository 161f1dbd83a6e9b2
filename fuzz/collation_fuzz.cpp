// Collates arbitrary content templates with arbitrary Resources rows and dynamic content. The
// first byte chooses: bits 0 to 3 the number of Resources rows; bit 4 whether the dynamic pairs
// are read from the contextinfo text as the module reads a request's (else they are fields of
// the input). The rest is split at NUL bytes into the template, the alert id, the contextinfo,
// the Resources rows (key and value; a value of the single byte FF cannot be read) and, without
// bit 4, the dynamic pairs (placeholder and value).
//
// Checked: the content never passes the cap; dynamic content read from a request stays within
// its bounds; and a collation whose text stays small at every step gives exactly what replacing
// in place, occurrence by occurrence, gives (or nothing, when its replacements may have passed
// the collation's work budget).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "foundation/HelperFunctions.h"
#include "foundation/UtilityFunctions.h"
#include "modules/vault/module/CVessoryModuleImpl.h"
#include "modules/vault/store/MessageContentCollator.h"

using zelfuzz::Check;

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

constexpr char kUnreadable[] = "\xff";

// Resources rows from memory, read the way the collator reads the table.
class RowsRecordset : public CSqLiteRecordset {
public:
    explicit RowsRecordset(const Rows& rows) : rows_(rows) {}

    bool IsEOF() override { return next_ >= rows_.size(); }
    DWORD MoveNext() override {
        ++next_;
        return 0;
    }
    DWORD GetString(const char* column, std::string& value) override {
        if (IsEOF()) {
            return vault::kErrorStatement;
        }
        const auto& [key, stored] = rows_[next_];
        if (std::strcmp(column, "Key") == 0) {
            value = key;
        } else if (std::strcmp(column, "Value") == 0 && stored != kUnreadable) {
            value = stored;
        } else {
            return vault::kErrorStatement;
        }
        return 0;
    }

private:
    const Rows& rows_;
    size_t next_ = 0;
};

// Past this the in-place reference gives up (each of its replacements moves the rest of the
// text, so it is quadratic).
constexpr size_t kReferenceLimit = 8 * 1024;

// One replacement the slow way; false once the text grew past kReferenceLimit. Adds to bound
// at least what the collator's replacement may spend (see helper::TextWork: at most 4.5 units
// a byte searched, 8 an occurrence and the bytes it copies, the search text's table).
bool ReplaceInPlace(std::string& text, const std::string& search, const std::string& value,
                    size_t& bound) {
    if (search.empty()) {
        return true;
    }
    bound += search.size() + 16 * text.size() + 256;
    for (size_t at = text.find(search); at != std::string::npos;
         at = text.find(search, at + value.size())) {
        text.replace(at, search.size(), value);
        if (text.size() > kReferenceLimit) {
            return false;
        }
    }
    return true;
}

struct Expected {
    std::string text;
    bool withinBudget = true;  // no budget refusal is possible
};

// The collation done the slow way; nothing when the text grew past kReferenceLimit.
std::optional<Expected> Reference(std::string content, const Rows& rows,
                                  const ContentCollationParams& params) {
    if (content.size() > kReferenceLimit) {
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> steps;
    for (const auto& [key, value] : rows) {
        if (value != kUnreadable) {
            steps.emplace_back(key, value);
        }
    }
    const std::pair<const char*, std::string> fixed[] = {
        {"#session_id#", params.sessionId},
        {"#client_id#", params.clientId},
        {"#cache_content_version#", params.cacheContentVersion},
        {"#alert_id#", params.alertId},
        {"#context_info#", params.contextInfo},
        {"#client_state#", "1"},
    };
    steps.insert(steps.end(), std::begin(fixed), std::end(fixed));
    steps.insert(steps.end(), params.dynamicContent.begin(), params.dynamicContent.end());
    // Every row read costs its units, readable or not.
    size_t bound = kCollationUnitsPerRow * rows.size();
    for (const auto& [search, value] : steps) {
        if (!ReplaceInPlace(content, search, value, bound)) {
            return std::nullopt;
        }
    }
    return Expected{content, bound <= kMaxCollationWork};
}

// The request's pairs as the module hands them to the collation; checks the bounds.
void ReadRequestPairs(const std::string& contextInfo, std::map<std::string, std::string>& out) {
    std::map<std::u16string, std::u16string> pairs;
    if (!CVessoryModuleImpl::ParseDynamicContent(helper::ToWString(contextInfo), pairs)) {
        Check(pairs.empty());
        return;
    }
    Check(pairs.size() <= kMaxDynamicContentPairs);
    for (const auto& [placeholder, value] : pairs) {
        Check(placeholder.size() <= kMaxDynamicPlaceholderLength);
        Check(value.size() <= kMaxDynamicValueLength);
        out.emplace(helper::ToUTF8(placeholder), helper::ToUTF8(value));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelfuzz::QuietLogs();
    static const bool probed = [] {
        helper::SetConnectivityProbe([] { return 1; });
        return true;
    }();
    (void)probed;
    if (size == 0) {
        return 0;
    }
    std::vector<std::string> fields(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            fields.emplace_back();
        } else {
            fields.back().push_back(static_cast<char>(data[i]));
        }
    }
    fields.resize(std::max<size_t>(fields.size(), 3));
    ContentCollationParams params{.sessionId = "S",
                                  .clientId = "C",
                                  .cacheContentVersion = "V",
                                  .alertId = fields[1],
                                  .contextInfo = fields[2]};
    Rows rows;
    size_t next = 3;
    for (size_t i = 0; i < (data[0] & 0x0f) && next + 1 < fields.size(); ++i, next += 2) {
        rows.emplace_back(fields[next], fields[next + 1]);
    }
    if ((data[0] & 0x10) != 0) {
        ReadRequestPairs(params.contextInfo, params.dynamicContent);
    } else {
        for (; next + 1 < fields.size(); next += 2) {
            params.dynamicContent.emplace(fields[next], fields[next + 1]);
        }
    }

    std::string content = fields[0];
    RowsRecordset resources(rows);
    const std::string collated =
        CMessageContentCollator(&resources, &content).GetCollatedContent(params);
    Check(collated.size() <= kMaxCollatedContentBytes);
    if (const std::optional<Expected> expected = Reference(fields[0], rows, params)) {
        // A collation that may have passed the work budget serves the same text or nothing.
        Check(collated == expected->text || (!expected->withinBudget && collated.empty()));
    }
    return 0;
}
