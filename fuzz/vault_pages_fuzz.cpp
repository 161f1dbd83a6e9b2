// Runs the vault's checks of a file from outside on files whose pages lie. The input is SQL that
// makes a file, as a publisher would, then optionally a line "--pages" and one page lie a line,
// made with the tests' page editor (tests/support/vaultpages/VaultPages.h):
//   chain <table or index> <levels> [<fanout>]   interior levels pointing every child at the next
//   loop <table or index>                        a root that is a child of itself
//   point <page> <child>                         a page made an interior page over that child
// The file is then judged as the update judges one: its schema under the bounds and the step
// budget, its pages (each visited once), then the statistics' rows. Whatever the pages claim,
// the work stays bounded by the file's size: the progress questions the checks ask are counted
// against a bound of the page count.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <sqlite3.h>

#include "FuzzSupport.h"
#include "VaultFiles.h"
#include "modules/vault/store/PageCheck.h"
#include "modules/vault/store/VaultSchema.h"
#include "support/vaultpages/VaultPages.h"

using zelfuzz::Check;

namespace {

constexpr char kPagesLine[] = "\n--pages\n";
constexpr int kMaxLevels = 8;
constexpr uint32_t kMaxAppendedPages = 64;

// Until its schema passed, a vault's connection asks every 64 steps and stops after the budget;
// afterwards it asks every 512 steps and never stops of itself.
struct Questions {
    int asked = 0;
    int limit = vault::kSchemaCheckSteps / 64;
};
int Ask(void* questions) {
    auto& q = *static_cast<Questions*>(questions);
    return ++q.asked > q.limit ? 1 : 0;
}

// Applies the lines of lies; false when a line names what the file does not have.
bool ApplyLies(vaultpages::VaultPages& pages, const std::string& lines) {
    const uint32_t made = pages.PageCount();
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "chain" || verb == "loop") {
            std::string name;
            int levels = 1;
            size_t fanout = 0;
            words >> name;
            if (verb == "chain") {
                words >> levels >> fanout;
            }
            const uint32_t root = pages.RootPage(name);
            if (root == 0 || root > pages.PageCount() || levels < 1 || levels > kMaxLevels ||
                pages.PageCount() + static_cast<uint32_t>(levels) + 1 > made + kMaxAppendedPages) {
                return false;
            }
            const size_t most = pages.InteriorFanout(root, pages.IsTableTree(root));
            if (verb == "chain") {
                pages.ChainLevels(name, levels, fanout > most ? most : fanout);
            } else {
                pages.LoopRoot(name);
            }
        } else if (verb == "point") {
            uint32_t page = 0;
            uint32_t child = 0;
            words >> page >> child;
            if (page < 1 || page > pages.PageCount()) {
                return false;
            }
            pages.WriteInterior(page, {child, child}, pages.IsTableTree(page));
        } else if (!verb.empty()) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelfuzz::QuietLogs();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find(kPagesLine);
    const std::string sql = input.substr(0, split);
    const std::string lies =
        split == std::string::npos ? "" : input.substr(split + sizeof kPagesLine - 1);

    std::string error;
    auto pages = vaultpages::VaultPages::FromPlain(zelfuzz::MadeFile(sql), error);
    if (!pages || !ApplyLies(*pages, lies)) {
        return 0;
    }
    const uint32_t pageCount = pages->PageCount();
    sqlite3* reader = zelfuzz::OpenAsVault(pages->Plain(), 0);
    if (reader != nullptr) {
        Questions questions;
        sqlite3_progress_handler(reader, 64, &Ask, &questions);
        std::string cause;
        DWORD result = vault::CheckVaultSchema(reader, cause);
        if (result == 0) {
            // The schema passed: the bounds are lifted and the questions are no budget, only
            // counted. Each page is visited once, and a sound file's scan is linear in its size.
            vault::LiftSchemaBounds(reader, 1 << 20);
            questions = {0, 1 << 30};
            sqlite3_progress_handler(reader, 512, &Ask, &questions);
            result = vault::CheckPagesSound(reader, cause);
            if (result == 0) {
                result = vault::CheckStatisticsRows(reader, cause);
            }
            const uint64_t bound = 64ull * pageCount * (pages->UsableSize() / 4) / 512 + 1000;
            Check(static_cast<uint64_t>(questions.asked) <= bound);
            Check(result == 0 || result == vault::kErrorPagesUnsound ||
                  result == vault::kErrorSchemaRefused || result == 4313);
            Check((result == vault::kErrorPagesUnsound || result == vault::kErrorSchemaRefused) ==
                  !cause.empty());
        }
    }
    sqlite3_close_v2(reader);
    return 0;
}
