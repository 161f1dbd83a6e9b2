// The CPU one content collation costs, for an ordinary template and for the heaviest requests
// that can be built within the request's bounds: dynamic values that multiply the text up to
// the content cap, then placeholders of the longest allowed length that nearly match the text
// everywhere (each place matches all but the last two bytes), or short tokens found in it that
// have it rewritten once each, or both. Also the searcher alone over such texts, in bytes per
// second. Google Benchmark's own output; its CPU column is the figure.
//
//   collation-bench [Google Benchmark options, e.g. --benchmark_min_time=0.01]
#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <string>

#include "foundation/UtilityFunctions.h"
#include "modules/vault/store/MessageContentCollator.h"
#include "modules/vault/store/VaultRequests.h"
#include "support/CollationRequests.h"
#include "support/RepeatedText.h"

namespace {

using zeltest::NearMatch;
using zeltest::Repeat;
using zeltest::RewriteFlood;

constexpr size_t kValueLength = 16000;
// The copies of the value that keep the text under the cap.
constexpr size_t kCopies = kMaxCollatedContentBytes / kValueLength - 1;

// The request the text multiplies in: "#m0#" stands for 64 copies of "#m1#", and "#m1#" for
// 16,000 'a's. The text grows to about a mebibyte (just within the cap) of near-matches, then
// each further placeholder searches all of it.
ContentCollationParams FloodRequest(size_t nearMatches) {
    ContentCollationParams params;
    params.dynamicContent["#m0#"] = Repeat("#m1#", kCopies);
    params.dynamicContent["#m1#"] = std::string(kValueLength, 'a');
    for (size_t i = 0; i < nearMatches; ++i) {
        params.dynamicContent[NearMatch(i)] = "x";
    }
    return params;
}

// Labels the row with the bytes served (0: refused) and written, after what the caller says. The
// copy of the template each collation starts from is the caller's (the vault reads it), not
// timed.
void Collate(benchmark::State& state, const std::string& content,
             const ContentCollationParams& params, const std::string& label = "") {
    size_t served = 0;
    size_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string text = content;
        state.ResumeTiming();
        CMessageContentCollator collator(nullptr, &text);
        served = collator.GetCollatedContent(params).size();
        written = collator.Work().Written();
        benchmark::DoNotOptimize(served);
    }
    state.SetLabel(label + "served " + std::to_string(served) + " bytes, wrote " +
                   std::to_string(written));
}

// A message template of a few kilobytes with every fixed placeholder and a few dynamic ones.
void BM_CollateOrdinaryTemplate(benchmark::State& state) {
    std::string content = "<html><body><p>#alert_id# #session_id# #client_id#</p>";
    content += Repeat("<div class='offer'>{product} for #context_info# ({state})</div>\n", 40);
    content += "<p>#cache_content_version# #client_state#</p></body></html>";
    ContentCollationParams params{.sessionId = "0f8fad5b-d9cb-469f-a165-70867728950e",
                                  .clientId = "device-42",
                                  .cacheContentVersion = "v7",
                                  .alertId = "alert-9",
                                  .contextInfo = "home",
                                  .dynamicContent = {{"{product}", "Product"}, {"{state}", "ok"}}};
    Collate(state, content, params);
}

// The flood's request: the text multiplied up to the cap, then 57 near-matching placeholders.
void BM_CollateFloodRequest(benchmark::State& state) {
    Collate(state, "#m0#", FloodRequest(57));
}

// The text multiplied to about a mebibyte, then rewritten for each of 57 short tokens found in
// it: refused by the write bound.
void BM_CollateRewriteFlood(benchmark::State& state) {
    Collate(state, RewriteFlood::Template(), RewriteFlood::Request());
}

// The same text rewritten for as many tokens as the write bound lets through, then searched by
// near-matching placeholders until the work budget is spent: both budgets spent in one request.
void BM_CollateBothBudgets(benchmark::State& state) {
    size_t tokens = 0;
    for (;; ++tokens) {
        std::string text = RewriteFlood::Template();
        CMessageContentCollator collator(nullptr, &text);
        collator.GetCollatedContent(RewriteFlood::Request(tokens + 1));
        if (collator.Work().WriteLimitReached()) {
            break;
        }
    }
    Collate(state, RewriteFlood::Template(), RewriteFlood::Request(tokens, 3),
            std::to_string(tokens) + " tokens, ");
}

// The same request with as many near-matching placeholders as the work budget still serves.
void BM_CollateWorstServed(benchmark::State& state) {
    size_t served = 0;
    for (;; ++served) {
        std::string text = "#m0#";
        if (CMessageContentCollator(nullptr, &text)
                .GetCollatedContent(FloodRequest(served + 1))
                .empty()) {
            break;
        }
    }
    Collate(state, "#m0#", FloodRequest(served), std::to_string(served) + " near-matches, ");
}

// Every one of the 64 pairs a request may carry over a template at the cap.
void BM_CollateTemplateAtTheCap(benchmark::State& state) {
    ContentCollationParams params;
    for (size_t i = 0; i < kMaxDynamicContentPairs; ++i) {
        params.dynamicContent[NearMatch(i)] = "x";
    }
    Collate(state, std::string(kMaxCollatedContentBytes, 'a'), params);
}

// One search over a mebibyte of text: the byte each place nearly matches (the pattern's table
// carries the search), and a text where the pattern's first byte comes every third byte (the
// search drops back to looking for it that often).
void BM_SearchNearMatches(benchmark::State& state, const std::string& unit) {
    const std::string text = Repeat(unit, kMaxCollatedContentBytes / unit.size());
    const std::string pattern = NearMatch(0);
    const helper::TextSearcher searcher(pattern);
    for (auto _ : state) {
        benchmark::DoNotOptimize(searcher.Find(text, 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The reference: the same searches by std::string::find (which compares at every place the
// pattern's first byte occurs, so near-matches cost it the pattern's length each).
void BM_StdFindNearMatches(benchmark::State& state, const std::string& unit) {
    const std::string text = Repeat(unit, kMaxCollatedContentBytes / unit.size());
    const std::string pattern = NearMatch(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.find(pattern));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_CollateOrdinaryTemplate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollateFloodRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollateRewriteFlood)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollateBothBudgets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollateWorstServed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollateTemplateAtTheCap)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchNearMatches, run, std::string("a"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchNearMatches, every_third, std::string("abb"))
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_StdFindNearMatches, run, std::string("a"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StdFindNearMatches, every_third, std::string("abb"))
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
