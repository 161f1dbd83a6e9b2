// A stand-in for the module manager library's table: each entry copies what it was handed (read
// byte by byte at the record offsets) into the fake's record and answers with a scripted status.
// One fake per process at a time (the entries are plain functions).
#pragma once

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/host/AppConfig.h"
#include "framework/host/ModuleManagerFunctions.h"

namespace Ostrand::testing {

// Constructing the object registers it as the process's current fake, and CreateObject then hands
// out its table_. Each entry routes the call back to that object through current() and records
// what it read into seen. Tests set answers, throwIn, returnNull and writeStatuses before the code
// under test calls the table.
class FakeModuleManagerTable {
public:
    // What the entries saw.
    struct Seen {
        // Holds entry names in call order, with "bad handle" pushed just before the name whenever
        // an entry receives a handle other than 77.
        std::vector<std::string> calls;
        // Stays 0xFF until create records the flag it was given.
        uint8_t createFlag = 0xFF;
        std::u16string appcode;
        uint32_t applicationVersion = 0;
        std::vector<std::u16string> searchPaths;
        // Set to true when initialize receives a null module-record pointer, as it does for a
        // configuration with no modules.
        bool nullModulePointer = false;
        // Modules from every call are appended, so after initialize and a later addModule both
        // sets are here.
        std::vector<ModuleDescription> modules;
        // Per module: (exact pointer null, regex pointer null).
        std::vector<std::pair<bool, bool>> nullSubscriptionPointers;
        std::vector<uint32_t> moduleVersions;
        std::vector<std::pair<std::u16string, std::u16string>> parameters;
        std::u16string name;
        uint8_t flag = 0xFF;
        // Holds the statuses array as the last list entry found it, before writeStatuses overwrote
        // it.
        std::vector<uint32_t> statusesIn;
    };

    // Registers itself before filling the table; each lambda captures nothing, so it converts to
    // the table's plain function-pointer type.
    FakeModuleManagerTable() {
        current() = this;
        table_.create = [](ModuleManagerHandle* handle, uint8_t flag) {
            auto& self = *current();
            self.seen.calls.push_back("create");
            self.seen.createFlag = flag;
            *handle = 77;
            return self.answer("create");
        };
        table_.destroy = [](ModuleManagerHandle handle) {
            return current()->simple("destroy", handle);
        };
        table_.start = [](ModuleManagerHandle handle) {
            return current()->simple("start", handle);
        };
        table_.stop = [](ModuleManagerHandle handle) { return current()->simple("stop", handle); };
        table_.wait = [](ModuleManagerHandle handle) { return current()->simple("wait", handle); };
        table_.unloadModule = [](ModuleManagerHandle handle, const char16_t* name, uint8_t flag) {
            return current()->named("unloadModule", handle, name, flag);
        };
        table_.purgeModule = [](ModuleManagerHandle handle, const char16_t* name, uint8_t flag) {
            return current()->named("purgeModule", handle, name, flag);
        };
        table_.addModuleList = [](ModuleManagerHandle handle, const uint8_t* records,
                                  uint32_t* statuses, uint64_t count) {
            return current()->list("addModuleList", handle, records, statuses, count);
        };
        table_.loadModuleList = [](ModuleManagerHandle handle, const uint8_t* records,
                                   uint32_t* statuses, uint64_t count) {
            return current()->list("loadModuleList", handle, records, statuses, count);
        };
        table_.initialize = [](ModuleManagerHandle handle, const uint8_t* application,
                               uint64_t count, const uint8_t* pairs) {
            auto& self = *current();
            self.checkHandle(handle);
            self.seen.calls.push_back("initialize");
            // Reads the application record at the offsets in ModuleRecords.h. The path array is
            // indexed only up to the count at offset 12, so a zero count with a null array is
            // never dereferenced.
            self.seen.applicationVersion = read<uint32_t>(application, 0);
            self.seen.appcode = read<const char16_t*>(application, 4);
            const auto paths = read<const char16_t* const*>(application, 20);
            for (uint64_t i = 0; i < read<uint64_t>(application, 12); ++i) {
                self.seen.searchPaths.emplace_back(paths[i]);
            }
            const auto* modules = read<const uint8_t*>(application, 36);
            self.seen.nullModulePointer = modules == nullptr;
            self.readModules(modules, read<uint64_t>(application, 28));
            // Parameters are 16-byte key/value pointer pairs, read in the order the caller packed
            // them.
            for (uint64_t i = 0; i < count; ++i) {
                self.seen.parameters.emplace_back(read<const char16_t*>(pairs, i * 16),
                                                  read<const char16_t*>(pairs, i * 16 + 8));
            }
            return self.answer("initialize");
        };
        table_.addModule = [](ModuleManagerHandle handle, const uint8_t* record) {
            return current()->one("addModule", handle, record);
        };
        table_.loadModule = [](ModuleManagerHandle handle, const uint8_t* record) {
            return current()->one("loadModule", handle, record);
        };
    }
    // Clears the registration so CreateObject returns null once the fake is gone.
    ~FakeModuleManagerTable() { current() = nullptr; }
    FakeModuleManagerTable(const FakeModuleManagerTable&) = delete;
    FakeModuleManagerTable& operator=(const FakeModuleManagerTable&) = delete;

    // The CreateObject export of the fake library; null when `returnNull` is set.
    static const void* CreateObject(uint32_t version) {
        auto* self = current();
        return self == nullptr || self->returnNull || version != PLATFORM_INTERFACE_VERSION
                   ? nullptr
                   : &self->table_;
    }

    // Status an entry answers (0 unless set); "throw" as the status name makes it throw.
    std::map<std::string, uint32_t> answers;
    // Names the entry that throws std::runtime_error instead of answering, for example "start";
    // when it is empty, no entry throws.
    std::string throwIn;
    bool returnNull = false;
    // Statuses the list entries write (none: they leave the array untouched).
    std::vector<uint32_t> writeStatuses;
    Seen seen;

private:
    // A function-local static holds the registered fake. Entries dereference it without a null
    // check, so they may be called only while a fake exists.
    static FakeModuleManagerTable*& current() {
        static FakeModuleManagerTable* instance = nullptr;
        return instance;
    }

    template <typename T>
    static T read(const uint8_t* record, size_t offset) {
        T value;
        std::memcpy(&value, record + offset, sizeof value);
        return value;
    }

    // Throws before consulting answers, so throwIn takes priority over a scripted status.
    uint32_t answer(const std::string& entry) {
        if (throwIn == entry) {
            throw std::runtime_error("fake table failure");
        }
        auto it = answers.find(entry);
        return it == answers.end() ? 0 : it->second;
    }
    void checkHandle(ModuleManagerHandle handle) {
        if (handle != 77) {
            seen.calls.push_back("bad handle");
        }
    }
    uint32_t simple(const std::string& entry, ModuleManagerHandle handle) {
        checkHandle(handle);
        seen.calls.push_back(entry);
        return answer(entry);
    }
    uint32_t named(const std::string& entry, ModuleManagerHandle handle, const char16_t* name,
                   uint8_t flag) {
        checkHandle(handle);
        seen.calls.push_back(entry);
        seen.name = name;
        seen.flag = flag;
        return answer(entry);
    }
    uint32_t one(const std::string& entry, ModuleManagerHandle handle, const uint8_t* record) {
        checkHandle(handle);
        seen.calls.push_back(entry);
        readModules(record, 1);
        return answer(entry);
    }
    uint32_t list(const std::string& entry, ModuleManagerHandle handle, const uint8_t* records,
                  uint32_t* statuses, uint64_t count) {
        checkHandle(handle);
        seen.calls.push_back(entry);
        readModules(records, count);
        // Copied before anything is written, so statusesIn shows the initial values the caller
        // filled in.
        seen.statusesIn.assign(statuses, statuses + count);
        // Writes at most count entries: with writeStatuses {5, 6, 7} and a count of 2, only 5 and
        // 6 are written. An empty writeStatuses leaves the array as the caller filled it.
        for (size_t i = 0; i < writeStatuses.size() && i < count; ++i) {
            statuses[i] = writeStatuses[i];
        }
        return answer(entry);
    }
    static std::vector<SubscriptionDescription> subscriptions(const uint8_t* first,
                                                              uint64_t count) {
        std::vector<SubscriptionDescription> out;
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* record = first + i * 12;
            // A subscription record whose version is not 1 makes the entry throw.
            if (read<uint16_t>(record, 0) != 1) {
                throw std::runtime_error("subscription version");
            }
            // Only a byte equal to 1 reads as true, matching the 1 or 0 the packer writes.
            out.push_back({read<const char16_t*>(record, 2), read<uint8_t>(record, 10) == 1,
                           read<uint8_t>(record, 11) == 1});
        }
        return out;
    }
    void readModules(const uint8_t* records, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            // Records are read 92 bytes apart and subscriptions 12 apart, the sizes in
            // ModuleRecords.h. factoryEnabled is not in the record and stays at its default.
            const uint8_t* r = records + i * 92;
            ModuleDescription m;
            seen.moduleVersions.push_back(read<uint32_t>(r, 0));
            m.name = read<const char16_t*>(r, 4);
            m.configFile = read<const char16_t*>(r, 12);
            m.configPath = read<const char16_t*>(r, 20);
            m.binaryFile = read<const char16_t*>(r, 28);
            m.binaryPath = read<const char16_t*>(r, 36);
            m.logGroupName = read<const char16_t*>(r, 44);
            m.subscriptions = subscriptions(read<const uint8_t*>(r, 60), read<uint64_t>(r, 52));
            m.regexSubscriptions =
                subscriptions(read<const uint8_t*>(r, 76), read<uint64_t>(r, 68));
            m.startType = read<const char16_t*>(r, 84);
            seen.nullSubscriptionPointers.emplace_back(read<const uint8_t*>(r, 60) == nullptr,
                                                       read<const uint8_t*>(r, 76) == nullptr);
            seen.modules.push_back(std::move(m));
        }
    }

    // Value-initialised, so every entry the constructor does not set stays null.
    ModuleManagerFunctions table_{};
};

}  // namespace Ostrand::testing
