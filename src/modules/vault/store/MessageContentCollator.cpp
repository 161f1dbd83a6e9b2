/*
 * Carries out the collation on buffers borrowed from a process-wide pool. GetCollatedContent takes
 * two buffers into text_ and scratch_. Collate then copies the template in and runs the Resources
 * rows, the fixed placeholders and the dynamic ones through Replace, which spends from the single
 * work_ counter, so the budgets cover the whole call. The buffers go back to the pool whether the
 * collation succeeded or not. work_ is not reset between calls, so a second call on the same
 * object starts with what the first one spent.
 */
#include "modules/vault/store/MessageContentCollator.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "diagnostics/ETWLogging.h"
#include "foundation/UtilityFunctions.h"
#include "modules/vault/store/VaultSchema.h"

namespace {

constexpr char16_t kCollatorFunction[] = u"CMessageContentCollator::GetCollatedContent";
using vault::kKeyColumn;
using vault::kResourcesTable;
using vault::kValueColumn;

void LogPassedCap(const char* step) {
    ZEL_LOG(ETWLogging::LevelError, kCollatorFunction,
            u"Content would pass %lu bytes with %hs; no content is served",
            static_cast<DWORD>(kMaxCollatedContentBytes), step);
}

void LogPassedBudget(const char* step) {
    ZEL_LOG(ETWLogging::LevelError, kCollatorFunction,
            u"Content would cost more than %lu units of search work with %hs; no content is served",
            static_cast<DWORD>(kMaxCollationWork), step);
}

void LogPassedWriteBudget(const char* step) {
    ZEL_LOG(ETWLogging::LevelError, kCollatorFunction,
            u"Content would take more than %lu bytes of writing with %hs; no content is served",
            static_cast<DWORD>(kMaxCollationBytesWritten), step);
}

// The buffers kept between collations: a buffer given back keeps its pages, so the next
// collation that takes it writes into touched memory. At most kSpareCollationBuffers, each of at
// most twice the cap (a string reserves up to twice what it had); the largest are kept.
class SpareBuffers {
public:
    // Hands out the most recently kept buffer, or a string with no capacity when none is kept.
    std::string Take() {
        std::lock_guard<std::mutex> guard(lock_);
        if (kept_.empty()) {
            return {};
        }
        std::string buffer = std::move(kept_.back());
        kept_.pop_back();
        return buffer;
    }
    void Give(std::string buffer) {
        // A buffer grown past twice the cap is freed rather than kept, which bounds what the pool
        // holds.
        if (buffer.capacity() > 2 * kMaxCollatedContentBytes) {
            return;
        }
        buffer.clear();
        std::lock_guard<std::mutex> guard(lock_);
        if (kept_.size() < kSpareCollationBuffers) {
            kept_.push_back(std::move(buffer));
            return;
        }
        // With the pool full, the incoming buffer replaces the smallest kept one only if it is
        // larger; the loser is freed when buffer leaves scope.
        auto smallest = std::min_element(
            kept_.begin(), kept_.end(),
            [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
        if (smallest->capacity() < buffer.capacity()) {
            smallest->swap(buffer);
        }
    }
    size_t Bytes() {
        std::lock_guard<std::mutex> guard(lock_);
        size_t bytes = 0;
        for (const std::string& buffer : kept_) {
            bytes += buffer.capacity();
        }
        return bytes;
    }

private:
    std::mutex lock_;
    std::vector<std::string> kept_;
};

SpareBuffers& Spares() {
    // A function-local static, initialized once on first use (thread-safe under the language
    // rules) and shared by every collator in the process.
    static SpareBuffers spares;
    return spares;
}

}  // namespace

size_t CMessageContentCollator::SpareBytes() {
    return Spares().Bytes();
}

bool CMessageContentCollator::Replace(const std::string& search, const std::string& replacement,
                                      const char* step) {
    switch (helper::ReplaceAllWithin(text_, search, replacement, kMaxCollatedContentBytes, &work_,
                                     &scratch_)) {
        case helper::ReplaceOutcome::Done:
            return true;
        case helper::ReplaceOutcome::PastMaxSize:
            LogPassedCap(step);
            return false;
        case helper::ReplaceOutcome::PastWorkLimit:
            LogPassedBudget(step);
            return false;
        case helper::ReplaceOutcome::PastWriteLimit:
            LogPassedWriteBudget(step);
            return false;
    }
    // Reached only for an outcome outside the four handled, which is treated as a refusal.
    return false;
}

bool CMessageContentCollator::ApplyResources() {
    // With no recordset there are no rows to apply; the placeholders still run.
    if (resources_ == nullptr) {
        return true;
    }
    bool unreadableLogged = false;
    while (!resources_->IsEOF()) {
        // Every row read is counted, whatever its key: its step in the search units, its bytes
        // (copied into the row's texts) as written.
        if (!work_.Spend(kCollationUnitsPerRow)) {
            LogPassedBudget("the Resources rows");
            return false;
        }
        std::string key;
        std::string value;
        // The value is read only when the key was, so failedColumn names the first column that
        // failed.
        DWORD error = resources_->GetString(kKeyColumn, key);
        const char* failedColumn = kKeyColumn;
        if (error == 0) {
            error = resources_->GetString(kValueColumn, value);
            failedColumn = kValueColumn;
        }
        // Bytes are charged only for a row whose two columns were both read.
        if (error == 0 && !work_.Write(key.size() + value.size())) {
            LogPassedWriteBudget("the Resources rows");
            return false;
        }
        if (error != 0) {
            // A row that cannot be read is left out; logged once a collation, not once a row.
            if (!unreadableLogged) {
                ZEL_LOG(ETWLogging::LevelError, kCollatorFunction,
                        u"Error reading column %hs from table %hs. Code: %d", failedColumn,
                        kResourcesTable, error);
                unreadableLogged = true;
            }
            // If moving past an unreadable row also fails, the rows end there and the later steps
            // still run.
            if (resources_->MoveNext() != 0) {
                break;
            }
            continue;
        }
        // An empty key is skipped, though the row has already paid its units above.
        if (!key.empty() && !Replace(key, value, "the Resources rows")) {
            return false;
        }
        // A failed move ends the rows, yet true is returned, so the content is served with the
        // rows applied so far.
        if (const DWORD moved = resources_->MoveNext(); moved != 0) {
            ZEL_LOG(ETWLogging::LevelError, kCollatorFunction,
                    u"Error moving to next record in table %hs. Code: %d", kResourcesTable, moved);
            break;
        }
    }
    return true;
}

bool CMessageContentCollator::Collate(const ContentCollationParams& params) {
    // Checked before the copy, so an oversized template costs no copy.
    if (content_->size() > kMaxCollatedContentBytes) {
        LogPassedCap("the stored template");
        return false;
    }
    text_.assign(*content_);
    if (!ApplyResources()) {
        return false;
    }
    const std::string clientState = std::to_string(helper::IsConnectedToInternet());
    // The order matters: a Resources value may introduce a fixed placeholder, and a fixed value a
    // dynamic one, each replaced by the later step.
    const std::pair<const char*, const std::string*> fixed[] = {
        {"#session_id#", &params.sessionId},
        {"#client_id#", &params.clientId},
        {"#cache_content_version#", &params.cacheContentVersion},
        {"#alert_id#", &params.alertId},
        {"#context_info#", &params.contextInfo},
        {"#client_state#", &clientState},
    };
    for (const auto& [placeholder, value] : fixed) {
        if (!Replace(placeholder, *value, "the fixed placeholders")) {
            return false;
        }
    }
    for (const auto& [placeholder, value] : params.dynamicContent) {
        if (!placeholder.empty() && !Replace(placeholder, value, "the dynamic placeholders")) {
            return false;
        }
    }
    return true;
}

std::string& CMessageContentCollator::GetCollatedContent(const ContentCollationParams& params) {
    // With one buffer kept, text_ gets it and scratch_ starts empty; with none, both start empty
    // and allocate.
    text_ = Spares().Take();
    scratch_ = Spares().Take();
    if (Collate(params)) {
        // Copied out so that the pooled buffers can go back; on any refusal the caller's content
        // is emptied.
        content_->assign(text_);
    } else {
        content_->clear();
    }
    // Given back on refusal too, so a refused collation that grew the text still leaves its
    // touched pages for the next one.
    Spares().Give(std::move(text_));
    Spares().Give(std::move(scratch_));
    // This is the caller's own string, not a pooled buffer, so the reference stays valid after the
    // buffers are given back.
    return *content_;
}
