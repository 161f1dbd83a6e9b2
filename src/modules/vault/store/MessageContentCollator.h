// Turns a stored content template into the text that is served: every Resources row applied as
// a text replacement (in the order the table yields them), then the request's fixed
// placeholders, then its dynamic ones. Made on the stack for one call; changes the content in
// place and never fails (read errors are logged and the remaining steps still run).
//
// Each replacement costs time linear in the text it works on (one pass, see helper::TextSearcher),
// and the text is never let grow past kMaxCollatedContentBytes: a replacement chain (a Resources
// value or a dynamic value that holds the next placeholder twice) doubles the text per step.
// The work is bounded too, counted as it goes (helper::TextWork): every replacement searches the
// whole text, and a text of near-matches (each place matching all but the last byte of a long
// placeholder) is searched at the searcher's slowest, so the whole collation may spend at most
// kMaxCollationWork units (about that many bytes read at the slowest; an ordinary template of
// tens of kilobytes with every placeholder a request may carry spends a small part of it). A
// text that would pass the cap, or a replacement that would pass the budget, stops the
// collation there: the content is emptied (served as no content) and the reason logged.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/UtilityFunctions.h"
#include "modules/vault/store/SqLiteRecordset.h"
#include "modules/vault/store/VaultRequests.h"

// The longest collated content, in bytes (UTF-8), that is served.
inline constexpr size_t kMaxCollatedContentBytes = size_t{1} << 20;
// The most work (helper::TextWork units) one collation spends on its replacements.
inline constexpr size_t kMaxCollationWork = size_t{2} << 20;

class CMessageContentCollator {
public:
    // resources stands on the first row of the Resources table (OpenTable).
    CMessageContentCollator(CSqLiteRecordset* resources, std::string* content)
        : resources_(resources), content_(content) {}

    // The collated content, or empty text when it would pass kMaxCollatedContentBytes or its
    // replacements would spend more than kMaxCollationWork.
    std::string& GetCollatedContent(const ContentCollationParams& params);

private:
    // The steps in order; false as soon as the content would pass the cap or the search budget.
    bool Collate(const ContentCollationParams& params);
    bool ApplyResources();
    bool Replace(const std::string& search, const std::string& replacement, const char* step);

    CSqLiteRecordset* resources_;
    std::string* content_;
    helper::TextWork work_{kMaxCollationWork};
};
