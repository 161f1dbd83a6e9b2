// The performance counter queries behind the Pdh* exports: paths, queries, samples of /proc and
// the formatted values. Every operation returns a PDH status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "pdh.h"

namespace win32::pdh {

enum class Object { Processor, Process };
enum class Counter { ProcessorTime, WorkingSet };

struct CounterPath {
    Object object = Object::Processor;
    Counter counter = Counter::ProcessorTime;
    std::u16string instance;  // empty: none given; "*": every instance
};

// Parses "\Object(Instance)\Counter" against the names of the machine's language.
WIN32_INTERNAL PDH_STATUS ParsePath(std::u16string_view path, CounterPath* out);

WIN32_INTERNAL std::u16string MakePath(std::u16string_view object, std::u16string_view instance,
                                       std::u16string_view parent, DWORD index,
                                       std::u16string_view counter);

struct Item {
    std::u16string name;
    DWORD status = 0;  // PDH_CSTATUS_VALID_DATA or PDH_CSTATUS_INVALID_DATA
    double value = 0;
};

WIN32_INTERNAL PDH_STATUS OpenQuery(PDH_HQUERY* query);
WIN32_INTERNAL PDH_STATUS AddCounter(PDH_HQUERY query, std::u16string_view path,
                                     PDH_HCOUNTER* counter);
WIN32_INTERNAL PDH_STATUS RemoveCounter(PDH_HCOUNTER counter);
WIN32_INTERNAL PDH_STATUS CollectQueryData(PDH_HQUERY query);
WIN32_INTERNAL PDH_STATUS CloseQuery(PDH_HQUERY query);
// The counter's items from the query's last sample(s), unformatted (percentages uncapped).
struct CounterRead {
    std::vector<Item> items;
    bool wildcard = false;  // every instance, not one
    bool percent = false;   // a processor-time counter
};
WIN32_INTERNAL PDH_STATUS CounterItems(PDH_HCOUNTER counter, CounterRead* read);

}  // namespace win32::pdh
