/*
 * Implements performance-counter queries for two objects, Processor and Process, over samples read
 * from /proc. OpenQuery hands out a PdhQueryObject as the query handle, and AddCounter parses a
 * counter path and attaches a PdhCounterObject that the query owns. CollectQueryData samples only
 * what the counters need and shifts the earlier sample back. CounterItems turns the last two
 * samples into per-instance values, so rate counters need two collections before they are valid.
 * Every call checks its handles against the live sets while holding one shared mutex.
 */
#include "pdh/Pdh.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "pdh/PerfNames.h"
#include "perf/ProcFiles.h"
#include "perf/Sources.h"

// The counter handle holds its parsed path and the query that owns it; the query outlives it.
struct PdhCounterObject {
    win32::pdh::CounterPath path;
    PDH_HQUERY query = nullptr;
};

namespace win32::pdh {

// One sample of everything a query's counters read.
struct Sample {
    uint64_t nanoseconds = 0;
    std::vector<perf::CpuTimes> cpus;
    std::vector<perf::ProcessSample> processes;
};

}  // namespace win32::pdh

// The query handle owns its counters and keeps the two most recent samples, from which rates are
// computed.
struct PdhQueryObject {
    std::vector<std::unique_ptr<PdhCounterObject>> counters;
    std::optional<win32::pdh::Sample> previous;
    std::optional<win32::pdh::Sample> last;
};

namespace win32::pdh {
namespace {

// One lock for every query: a sample is taken and read whole under it.
std::mutex& PdhLock() {
    static std::mutex lock;
    return lock;
}

// Handles are raw pointers, so each call checks membership here before dereferencing; a closed
// handle is no longer found.
std::set<PDH_HQUERY>& LiveQueries() {
    static std::set<PDH_HQUERY> queries;
    return queries;
}

std::set<PDH_HCOUNTER>& LiveCounters() {
    static std::set<PDH_HCOUNTER> counters;
    return counters;
}

std::u16string Decimal(long long n) {
    const std::string text = std::to_string(n);
    return std::u16string(text.begin(), text.end());
}

void ProcessorItems(const Sample& last, const std::optional<Sample>& previous,
                    std::vector<Item>* items) {
    std::vector<Item> cores;
    Item total{.name = u"_Total"};
    for (const perf::CpuTimes& now : last.cpus) {
        Item item{.name = now.index < 0 ? u"_Total" : Decimal(now.index)};
        const perf::CpuTimes* before = nullptr;
        if (previous) {
            for (const perf::CpuTimes& p : previous->cpus) {
                if (p.index == now.index) {
                    before = &p;
                }
            }
        }
        // A CPU that is missing from the previous sample, or whose counters went backwards, gets
        // invalid-data status. When the total did not advance, the value is left as constructed.
        if (before == nullptr || now.total < before->total || now.idle < before->idle) {
            item.status = static_cast<DWORD>(PDH_CSTATUS_INVALID_DATA);
        } else if (now.total > before->total) {
            const double idle = static_cast<double>(now.idle - before->idle);
            const double all = static_cast<double>(now.total - before->total);
            // The value is the busy share of the elapsed ticks: idle 30 of 100 gives 100 * (1 -
            // 0.3) = 70. The min keeps the result at or above zero.
            item.value = 100.0 * (1.0 - std::min(idle, all) / all);
        }
        if (now.index < 0) {
            total = item;
        } else {
            cores.push_back(item);
        }
    }
    *items = std::move(cores);
    items->push_back(total);
}

void ProcessItems(Counter counter, const Sample& last, const std::optional<Sample>& previous,
                  std::vector<Item>* items) {
    const perf::Sources sources = perf::CurrentSources();
    // Ticks are keyed by pid and start time, so a reused pid is not matched to an earlier,
    // different process.
    std::map<std::pair<uint32_t, uint64_t>, uint64_t> ticksBefore;
    double seconds = 0;
    if (previous) {
        for (const perf::ProcessSample& p : previous->processes) {
            ticksBefore[{p.pid, p.startTime}] = p.cpuTicks;
        }
        seconds = static_cast<double>(last.nanoseconds - previous->nanoseconds) / 1e9;
    }
    Item total{.name = u"_Total"};
    // Working set needs only one sample; processor time needs a previous sample and some elapsed
    // time.
    bool totalValid = counter == Counter::WorkingSet || (previous && seconds > 0);
    for (const perf::ProcessSample& p : last.processes) {
        Item item{.name = p.name};
        if (counter == Counter::WorkingSet) {
            item.value = static_cast<double>(p.residentBytes);
        } else {
            auto before = ticksBefore.find({p.pid, p.startTime});
            if (before == ticksBefore.end() || seconds <= 0 || p.cpuTicks < before->second) {
                item.status = static_cast<DWORD>(PDH_CSTATUS_INVALID_DATA);
            } else {
                // The tick delta over the clock rate gives CPU seconds. For example, 50 ticks at
                // 100 per second over 1 second gives 50, and a process running on several cores
                // can pass 100.
                const double used = static_cast<double>(p.cpuTicks - before->second) /
                                    static_cast<double>(sources.clockTicks);
                item.value = 100.0 * used / seconds;
            }
        }
        total.value += item.value;
        items->push_back(std::move(item));
    }
    if (!totalValid) {
        total.status = static_cast<DWORD>(PDH_CSTATUS_INVALID_DATA);
    }
    items->push_back(total);
}

}  // namespace

PDH_STATUS ParsePath(std::u16string_view path, CounterPath* out) {
    // A leading double backslash names a machine, which is answered with PDH_CSTATUS_NO_MACHINE.
    if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
        return PDH_CSTATUS_NO_MACHINE;
    }
    if (path.empty() || path[0] != u'\\') {
        return PDH_CSTATUS_BAD_COUNTERNAME;
    }
    // The counter is what follows the last backslash; an instance may hold backslashes only
    // inside its parentheses.
    const size_t counterStart = path.rfind(u'\\');
    // \Process(app)\Working Set splits at its last backslash into the object part "Process(app)"
    // and the counter "Working Set". A path with only its leading backslash, or one ending in a
    // backslash, is rejected.
    if (counterStart == 0 || counterStart + 1 >= path.size()) {
        return PDH_CSTATUS_BAD_COUNTERNAME;
    }
    std::u16string_view objectPart = path.substr(1, counterStart - 1);
    const std::u16string_view counterName = path.substr(counterStart + 1);
    CounterPath parsed;
    const size_t open = objectPart.find(u'(');
    if (open != std::u16string_view::npos) {
        if (objectPart.back() != u')' || open == 0) {
            return PDH_CSTATUS_BAD_COUNTERNAME;
        }
        // The instance is everything between the first '(' and the final ')'. An empty pair, as in
        // Process(), is rejected.
        parsed.instance = std::u16string(objectPart.substr(open + 1, objectPart.size() - open - 2));
        if (parsed.instance.empty()) {
            return PDH_CSTATUS_BAD_COUNTERNAME;
        }
        objectPart = objectPart.substr(0, open);
    }
    const auto object = LocalIndex(objectPart);
    if (object == kIndexProcessor) {
        parsed.object = Object::Processor;
    } else if (object == kIndexProcess) {
        parsed.object = Object::Process;
    } else {
        return PDH_CSTATUS_NO_OBJECT;
    }
    const auto counter = LocalIndex(counterName);
    if (counter == kIndexProcessorTime) {
        parsed.counter = Counter::ProcessorTime;
    } else if (counter == kIndexWorkingSet && parsed.object == Object::Process) {
        parsed.counter = Counter::WorkingSet;
    } else {
        return PDH_CSTATUS_NO_COUNTER;
    }
    // out may be null, so a caller can only validate a path.
    if (out != nullptr) {
        *out = std::move(parsed);
    }
    return ERROR_SUCCESS;
}

// Builds a path in the form ParsePath reads. Object "Process", instance "app", no parent, index 1
// and counter "Working Set" give \Process(app#1)\Working Set. Index 0 adds no suffix, and a parent
// is written as parent/instance.
std::u16string MakePath(std::u16string_view object, std::u16string_view instance,
                        std::u16string_view parent, DWORD index, std::u16string_view counter) {
    std::u16string path = u"\\";
    path += object;
    if (!instance.empty()) {
        path += u"(";
        if (!parent.empty()) {
            path += parent;
            path += u"/";
        }
        path += instance;
        if (index > 0) {
            path += u"#" + Decimal(index);
        }
        path += u")";
    }
    path += u"\\";
    path += counter;
    return path;
}

PDH_STATUS OpenQuery(PDH_HQUERY* query) {
    auto object = std::make_unique<PdhQueryObject>();
    std::lock_guard<std::mutex> hold(PdhLock());
    *query = object.release();
    LiveQueries().insert(*query);
    return ERROR_SUCCESS;
}

PDH_STATUS AddCounter(PDH_HQUERY query, std::u16string_view path, PDH_HCOUNTER* counter) {
    CounterPath parsed;
    // The path is parsed outside the lock, and an invalid query handle is reported before any
    // parse error.
    const PDH_STATUS status = ParsePath(path, &parsed);
    std::lock_guard<std::mutex> hold(PdhLock());
    if (LiveQueries().count(query) == 0) {
        return PDH_INVALID_HANDLE;
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    auto object = std::make_unique<PdhCounterObject>();
    object->path = std::move(parsed);
    object->query = query;
    *counter = object.get();
    // The query's vector owns the counter. The handle is its raw address and stays valid until
    // RemoveCounter or CloseQuery.
    query->counters.push_back(std::move(object));
    LiveCounters().insert(*counter);
    return ERROR_SUCCESS;
}

PDH_STATUS RemoveCounter(PDH_HCOUNTER counter) {
    std::lock_guard<std::mutex> hold(PdhLock());
    if (LiveCounters().erase(counter) == 0) {
        return PDH_INVALID_HANDLE;
    }
    auto& counters = counter->query->counters;
    for (auto it = counters.begin(); it != counters.end(); ++it) {
        if (it->get() == counter) {
            counters.erase(it);
            break;
        }
    }
    return ERROR_SUCCESS;
}

PDH_STATUS CollectQueryData(PDH_HQUERY query) {
    std::lock_guard<std::mutex> hold(PdhLock());
    if (LiveQueries().count(query) == 0) {
        return PDH_INVALID_HANDLE;
    }
    if (query->counters.empty()) {
        return PDH_NO_DATA;
    }
    bool processors = false, processes = false;
    for (const auto& counter : query->counters) {
        (counter->path.object == Object::Processor ? processors : processes) = true;
    }
    const perf::Sources sources = perf::CurrentSources();
    Sample sample;
    if (processors) {
        auto cpus = perf::ReadCpuTimes(sources.procRoot);
        if (!cpus.ok()) {
            // A failed CPU read returns before the samples shift, so the earlier pair is kept.
            return PDH_NO_DATA;
        }
        sample.cpus = std::move(cpus.value);
    }
    if (processes) {
        sample.processes = perf::ReadProcesses(sources.procRoot, sources.pageSize);
    }
    sample.nanoseconds = perf::NowNanoseconds(sources);
    // The old last sample becomes the previous one. After the first collection, previous is empty
    // and rate values are invalid.
    query->previous = std::move(query->last);
    query->last = std::move(sample);
    return ERROR_SUCCESS;
}

PDH_STATUS CloseQuery(PDH_HQUERY query) {
    std::lock_guard<std::mutex> hold(PdhLock());
    if (LiveQueries().erase(query) == 0) {
        return PDH_INVALID_HANDLE;
    }
    // Counter handles leave the live set before delete destroys the query, and with it every
    // counter the query owns.
    for (const auto& counter : query->counters) {
        LiveCounters().erase(counter.get());
    }
    delete query;
    return ERROR_SUCCESS;
}

PDH_STATUS CounterItems(PDH_HCOUNTER counter, CounterRead* read) {
    std::lock_guard<std::mutex> hold(PdhLock());
    if (LiveCounters().count(counter) == 0) {
        return PDH_INVALID_HANDLE;
    }
    const PdhQueryObject& query = *counter->query;
    if (!query.last) {
        return PDH_NO_DATA;
    }
    std::vector<Item> all;
    if (counter->path.object == Object::Processor) {
        ProcessorItems(*query.last, query.previous, &all);
    } else {
        ProcessItems(counter->path.counter, *query.last, query.previous, &all);
    }
    const std::u16string& instance = counter->path.instance;
    // Instance "*" selects every item. Otherwise names must match exactly, so several processes
    // sharing a name all come back, and an unknown name gives none.
    read->wildcard = instance == u"*";
    read->percent = counter->path.counter == Counter::ProcessorTime;
    read->items.clear();
    for (Item& item : all) {
        if (read->wildcard || item.name == instance) {
            read->items.push_back(std::move(item));
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace win32::pdh
