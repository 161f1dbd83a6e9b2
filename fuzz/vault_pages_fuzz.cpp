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
#include "modules/vault/store/PageCheck.h"
#include "modules/vault/store/VaultSchema.h"
#include "support/vaultpages/VaultPages.h"

using zelfuzz::Check;

namespace {

constexpr char kPagesLine[] = "\n--pages\n";
constexpr int kMaxLevels = 8;
constexpr uint32_t kMaxAppendedPages = 64;

// Making a file is bounded: steps, value lengths, no other files.
int StopMaking(void* steps) {
    return ++*static_cast<int*>(steps) > 200 ? 1 : 0;
}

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

    sqlite3* maker = nullptr;
    sqlite3* reader = nullptr;
    std::string file;
    if (sqlite3_open_v2(":memory:", &maker, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_limit(maker, SQLITE_LIMIT_LENGTH, 1 << 20);
        sqlite3_limit(maker, SQLITE_LIMIT_ATTACHED, 0);
        int steps = 0;
        sqlite3_progress_handler(maker, 1000, &StopMaking, &steps);
        (void)sqlite3_exec(maker, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_int64 bytes = 0;
        unsigned char* made = sqlite3_serialize(maker, "main", &bytes, 0);
        if (made != nullptr) {
            file.assign(reinterpret_cast<const char*>(made), static_cast<size_t>(bytes));
            sqlite3_free(made);
        }
    }
    sqlite3_close_v2(maker);
    std::string error;
    auto pages = vaultpages::VaultPages::FromPlain(file, error);
    if (!pages || !ApplyLies(*pages, lies)) {
        return 0;
    }
    const std::string lying = pages->Plain();
    const uint32_t pageCount = pages->PageCount();
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(lying.size()));
    if (copy == nullptr ||
        sqlite3_open_v2(":memory:", &reader, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_free(copy);
        sqlite3_close_v2(reader);
        return 0;
    }
    std::copy(lying.begin(), lying.end(), copy);
    if (sqlite3_deserialize(reader, "main", copy, static_cast<sqlite3_int64>(lying.size()),
                            static_cast<sqlite3_int64>(lying.size()),
                            SQLITE_DESERIALIZE_FREEONCLOSE) == SQLITE_OK) {
        sqlite3_db_config(reader, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
        sqlite3_db_config(reader, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
        sqlite3_db_config(reader, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(reader, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        vault::SetSchemaBounds(reader);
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
