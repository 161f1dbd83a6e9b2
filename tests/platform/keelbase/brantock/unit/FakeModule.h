// A stand-in module library for the module manager's unit tests: a LibraryLoader that "opens"
// paths it was told about and hands out a module entry table whose entries record each call
// (entry, thread, arguments) and answer with scripted statuses. A scripted action may run
// inside an entry, for instance the module's own unload request.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brantock/ModuleManager.h"

namespace brantocktest {

// One call into the fake entry table, in the order Record saw it. module copies the library's name
// field at that moment, so a NewModule made before the first initialisation records an empty name.
struct FakeCall {
    brantock::Entry entry;
    std::thread::id thread;
    std::u16string module;  // the name given at initialisation, once known
};

// The static entry functions use no instance argument, so they reach the fake through current_,
// which the constructor points at the newest instance; a test that builds its own fake makes that
// one the target of every entry.
class FakeModuleLibrary : public brantock::LibraryLoader {
public:
    // Open accepts only this exact path and hands back the fake itself as the library handle;
    // FakeDescription's binaryPath and binaryFile are chosen to join into it.
    static constexpr const char* kPath = "/modules/Fake.so";

    FakeModuleLibrary() { current_ = this; }
    ~FakeModuleLibrary() override { current_ = nullptr; }

    // --- scripting -------------------------------------------------------------------------
    std::map<brantock::Entry, uint32_t> statuses;              // default 0
    // Record runs an action after logging the call and outside the mutex, so the action can read
    // Calls() and can re-enter the manager, for instance through AskToUnload.
    std::map<brantock::Entry, std::function<void()>> actions;  // run inside the entry
    // When set, Symbol withholds only GetVersionStr, so the library opens but lacks one export.
    bool exportsMissing = false;

    // --- what happened ---------------------------------------------------------------------
    std::vector<FakeCall> Calls() {
        // A copy is returned under the lock, so a test may read while another thread is still
        // recording.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<brantock::Entry> Entries() {
        std::vector<brantock::Entry> entries;
        for (const auto& call : Calls()) {
            entries.push_back(call.entry);
        }
        return entries;
    }
    // Counts successful Opens of kPath only; closeCount counts every Close, whatever handle it
    // gets.
    int openCount = 0;
    int closeCount = 0;
    int releaseCount = 0;
    std::u16string logName;
    // Set by NewModule: it tells a null log name apart from an empty one, which logName alone
    // cannot.
    bool logNameGiven = false;
    // Filled by each initialisation entry; AskToUnload sends name back, so it names the module
    // only after initialisation.
    std::u16string name, secondName;
    // Rebuilt on every initialisation from the parallel key and value arrays, keeping their order
    // and any duplicate keys.
    std::vector<std::pair<std::u16string, std::u16string>> settings;
    // Written only by the V2 initialisation entry, so they keep their earlier values when the
    // other entry is used.
    TidewireHandle bus = nullptr;
    const TidewireFunctionTable* busFunctions = nullptr;
    void* context = nullptr;
    BrantockUnloadCallback callback = nullptr;
    std::vector<std::u16string> directMessages;
    // The header pointer as given, not a copy, so a test compares it with the address it passed.
    const TidewireMessageHeader* lastHeader = nullptr;

    // Asks for the module's unload as the module would: (context, its name, 0).
    uint32_t AskToUnload() { return callback(context, name.c_str(), 0); }

    // --- LibraryLoader ---------------------------------------------------------------------
    void* Open(const std::string& path, std::string& error) override {
        // The std::string is compared with the C string by content; any other path fails with an
        // error text and no handle.
        if (path != kPath) {
            error = "no such file";
            return nullptr;
        }
        ++openCount;
        return this;
    }
    // Maps the four export names to static functions, whatever handle is passed; an unknown name
    // gives null.
    void* Symbol(void*, const char* symbol) override {
        const std::string s = symbol;
        if (exportsMissing && s == "GetVersionStr") {
            return nullptr;
        }
        if (s == "CreateObject")
            return reinterpret_cast<void*>(&CreateObject);
        if (s == "ReleaseObject")
            return reinterpret_cast<void*>(&ReleaseObject);
        if (s == "GetVersionNum")
            return reinterpret_cast<void*>(&GetVersionNum);
        if (s == "GetVersionStr")
            return reinterpret_cast<void*>(&GetVersionStr);
        return nullptr;
    }
    void Close(void*) override { ++closeCount; }

private:
    static FakeModuleLibrary& Self() { return *current_; }

    // The call is logged under the mutex, but the lock is released before the action runs: the
    // mutex is not recursive, and an action calling Calls() would otherwise deadlock. A status not
    // scripted is 0.
    uint32_t Record(brantock::Entry entry) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({entry, std::this_thread::get_id(), name});
        }
        if (auto action = actions.find(entry); action != actions.end()) {
            action->second();
        }
        auto status = statuses.find(entry);
        return status == statuses.end() ? 0 : status->second;
    }

    // Ignores its argument and always returns the one static table.
    static const void* CreateObject(uint32_t) { return &kTable; }
    static void ReleaseObject(const void*) { ++Self().releaseCount; }
    static uint32_t GetVersionNum() { return 2001000; }
    static const char* GetVersionStr() { return "2.1.0"; }

    // Only a zero status fills the handle, so a scripted failure leaves the caller's handle as it
    // was.
    static uint32_t NewModule(BrantockModuleHandle* handle, const char16_t* logName) {
        Self().logNameGiven = logName != nullptr;
        Self().logName = logName != nullptr ? logName : u"";
        const uint32_t status = Self().Record(brantock::Entry::NewModule);
        if (status == 0) {
            *handle = &Self();
        }
        return status;
    }
    // Stores name, settings, context and callback before recording, so the FakeCall of this entry
    // already carries the new name.
    static uint32_t Initialize(brantock::Entry entry, BrantockModuleHandle, const char16_t* name,
                               const char16_t* secondName, uint32_t count,
                               const char16_t* const* keys, const char16_t* const* values,
                               void* context, BrantockUnloadCallback callback) {
        FakeModuleLibrary& self = Self();
        self.name = name;
        self.secondName = secondName;
        self.settings.clear();
        for (uint32_t i = 0; i < count; ++i) {
            self.settings.emplace_back(keys[i], values[i]);
        }
        self.context = context;
        self.callback = callback;
        return self.Record(entry);
    }
    static uint32_t InitializeModule(BrantockModuleHandle handle, const char16_t* name,
                                     const char16_t* secondName, uint32_t count,
                                     const char16_t* const* keys, const char16_t* const* values,
                                     void* context, BrantockUnloadCallback callback) {
        return Initialize(brantock::Entry::InitializeModule, handle, name, secondName, count, keys,
                          values, context, callback);
    }
    static uint32_t InitializeModuleV2(BrantockModuleHandle handle, const char16_t* name,
                                       const char16_t* secondName, uint32_t count,
                                       const char16_t* const* keys, const char16_t* const* values,
                                       void* context, BrantockUnloadCallback callback,
                                       TidewireHandle bus, const TidewireFunctionTable* table) {
        Self().bus = bus;
        Self().busFunctions = table;
        return Initialize(brantock::Entry::InitializeModuleV2, handle, name, secondName, count,
                          keys, values, context, callback);
    }
    static uint32_t Destroy(BrantockModuleHandle) {
        return Self().Record(brantock::Entry::DestroyModule);
    }
    static uint32_t Start(BrantockModuleHandle) {
        return Self().Record(brantock::Entry::StartModule);
    }
    static uint32_t Stop(BrantockModuleHandle) {
        return Self().Record(brantock::Entry::StopModule);
    }
    static uint32_t Uninitialize(BrantockModuleHandle) {
        return Self().Record(brantock::Entry::UninitializeModule);
    }
    // The name and header are stored in their own locked block that ends before Record, which
    // takes the same non-recursive mutex again.
    static uint32_t Direct(BrantockModuleHandle, const TidewireMessageHeader* header,
                           const char16_t* name, const char16_t*, const char16_t*) {
        {
            std::lock_guard lock(Self().mutex_);
            Self().directMessages.push_back(name);
            Self().lastHeader = header;
        }
        return Self().Record(brantock::Entry::DirectMessage);
    }

    // Positional aggregate initialisation: the order must follow the fields of
    // BrantockModuleFunctions, or the manager would reach the wrong entry.
    static constexpr BrantockModuleFunctions kTable = {
        &NewModule, &Destroy,      &InitializeModule, &Start,
        &Stop,      &Uninitialize, &Direct,           &InitializeModuleV2,
    };
    static inline FakeModuleLibrary* current_ = nullptr;

    // Guards calls_, directMessages and lastHeader; the other fields are written without it.
    std::mutex mutex_;
    std::vector<FakeCall> calls_;
};

// A minimal description whose binaryPath and binaryFile, joined, give kPath, so the manager opens
// the fake; the other fields stay empty.
inline brantock::ModuleDescription FakeDescription(std::u16string name = u"Fake") {
    brantock::ModuleDescription module;
    module.name = std::move(name);
    module.binaryPath = u"/modules";
    module.binaryFile = u"Fake.so";
    return module;
}

}  // namespace brantocktest
