// Turns a stored content template into the text that is served: every Resources row applied as
// a text replacement (in the order the table yields them), then the request's fixed
// placeholders, then its dynamic ones. Made on the stack for one call; changes the content in
// place and never fails (a row that cannot be read is left out, logged once, and the remaining
// steps still run).
//
// Each replacement costs time linear in the text it works on (one pass, see helper::TextSearcher),
// and the text is never let grow past kMaxCollatedContentBytes: a replacement chain (a Resources
// value or a dynamic value that holds the next placeholder twice) doubles the text per step.
// The work is bounded too, counted as it goes (helper::TextWork), in two measures:
// - Search: every replacement searches the whole text, and a text of near-matches (each place
//   matching all but the last byte of a long placeholder) is searched at the searcher's slowest,
//   so the whole collation may spend at most kMaxCollationWork units (about that many bytes read
//   at the slowest; an ordinary template of tens of kilobytes with every placeholder a request
//   may carry spends a small part of it).
// - Writing: a replacement that finds its text writes the whole new text, so a request that
//   grows the text near the cap and then brings 57 short placeholders found in it would write
//   some 58 MB; the collation may write at most kMaxCollationBytesWritten bytes in all.
// - Reading: every Resources row read counts, whether its key is empty or not and whether it
//   reads or not: kCollationUnitsPerRow search units for the row, and its key's and value's bytes
//   (copied into texts of the row's own) as written. Otherwise a table of millions of rows with
//   an empty key, or of values of megabytes, costs a request a second that no replacement counts.
//   A row is counted once the library read it, so a collation reads at most one row (two values
//   within the connection's value limit) past a budget.
// The audit before the collation reads the ContentRules table under a bound of its own
// (MessageContentRules.h: kMaxContentRules, kMaxContentRulesBytes).
// Memory: the steps work on two buffers, each building the next text from the other, so a step
// writes into pages an earlier step has touched instead of fresh ones (where first touching a
// page costs more than copying it many times over). The pair is kept between collations (at
// most kSpareCollationBuffers buffers of at most twice the cap each, whoever collates next takes
// them; nobody waits for them), so a request that grows the text to the cap and is refused
// touches no fresh page once one like it has run; the served content is copied out of them.
// A text that would pass the cap, or a replacement that would pass either budget, stops the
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
// The most bytes one collation's replacements write: a text at the cap rewritten 8 times, or a
// template of 64 KiB rewritten 128 times, is served, and copying that much within touched memory
// costs well under a millisecond; a mebibyte rewritten for each of the 64 pairs a request may
// carry (and for the Resources rows before them) is not.
inline constexpr size_t kMaxCollationBytesWritten = size_t{8} << 20;
// The search units a Resources row costs before any replacement: about what the library's step
// to the next row of a vault and the copy of its texts cost (some hundreds of nanoseconds, a
// unit being about a nanosecond or two), so 3,000,000 rows of empty keys, which cost a second to
// read, are stopped after 8,192 rows, a few milliseconds; a vault's Resources rows, some tens or
// hundreds, each spend more than this on their replacement anyway.
inline constexpr size_t kCollationUnitsPerRow = 256;
// The buffers kept between collations: one collation's pair.
inline constexpr size_t kSpareCollationBuffers = 2;

class CMessageContentCollator {
public:
    // resources stands on the first row of the Resources table (OpenTable).
    CMessageContentCollator(CSqLiteRecordset* resources, std::string* content)
        : resources_(resources), content_(content) {}

    // The collated content, or empty text when it would pass kMaxCollatedContentBytes or its
    // replacements would spend more than kMaxCollationWork or write more than
    // kMaxCollationBytesWritten.
    std::string& GetCollatedContent(const ContentCollationParams& params);
    // What the collation spent and wrote.
    const helper::TextWork& Work() const { return work_; }
    // The memory (capacity, in bytes) of the buffers kept between collations.
    static size_t SpareBytes();

private:
    // The steps in order; false as soon as the content would pass the cap or either budget.
    bool Collate(const ContentCollationParams& params);
    bool ApplyResources();
    bool Replace(const std::string& search, const std::string& replacement, const char* step);

    CSqLiteRecordset* resources_;
    std::string* content_;
    helper::TextWork work_{kMaxCollationWork, kMaxCollationBytesWritten};
    // The text being collated, and where each replacement builds the next one (it then holds
    // the former one's memory); both taken from the spare buffers and given back.
    std::string text_;
    std::string scratch_;
};
