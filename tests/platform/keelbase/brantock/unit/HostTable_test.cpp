// The host table of the module manager library: records packed by the host client's binding
// read back unchanged, instance handles, refused records and flags that change nothing, and the
// unused positions.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "FakeModule.h"
#include "brantock/HostRecords.h"
#include "brantock/HostTable.h"
#include "framework/host/ModuleRecords.h"

namespace brantocktest {
namespace {

// Two records built with flags true and false give every subscription flag both values and the
// start type both an empty and a non-empty string, so a flag or empty string lost in packing shows
// up.
Ostrand::ModuleDescription BindingModule(std::u16string name, bool flags) {
    Ostrand::ModuleDescription m;
    m.name = std::move(name);
    m.configFile = u"c.xml";
    m.configPath = u"/etc/c";
    m.binaryFile = u"Fake.so";
    m.binaryPath = u"/modules";
    m.logGroupName = u"group";
    m.startType = flags ? u"ondemand" : u"";
    m.subscriptions = {{u"zel.one", flags, !flags}, {u"zel.two", !flags, flags}};
    m.regexSubscriptions = {{u"zel\\..*", flags, flags}};
    return m;
}

// Compares a description the manager read with the one the binding packed, field by field,
// including both subscription lists.
void ExpectAgree(const brantock::ModuleDescription& read, const Ostrand::ModuleDescription& sent) {
    EXPECT_EQ(read.name, sent.name);
    EXPECT_EQ(read.configFile, sent.configFile);
    EXPECT_EQ(read.configPath, sent.configPath);
    EXPECT_EQ(read.binaryFile, sent.binaryFile);
    EXPECT_EQ(read.binaryPath, sent.binaryPath);
    EXPECT_EQ(read.logGroupName, sent.logGroupName);
    EXPECT_EQ(read.startType, sent.startType);
    // ASSERT_EQ inside this lambda returns only from the lambda: a size mismatch skips that list's
    // elements while the other checks still run.
    const auto same = [](const auto& a, const auto& b) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].name, b[i].name);
            EXPECT_EQ(a[i].triggerLoad, b[i].triggerLoad);
            EXPECT_EQ(a[i].sessionFilter, b[i].sessionFilter);
        }
    };
    same(read.subscriptions, sent.subscriptions);
    same(read.regexSubscriptions, sent.regexSubscriptions);
}

TEST(HostRecordsTest, WhatTheBindingPacksIsReadUnchanged) {
    Ostrand::AppConfig config;
    config.appcode = u"APP";
    config.searchPaths.push_back(u"/extra");
    config.modules = {BindingModule(u"One", true), BindingModule(u"Two", false)};
    const Ostrand::records::PackedApplication packed(config);
    // The empty value shows that an empty string survives packing as itself.
    const Ostrand::records::PackedParameters pairs({{u"k1", u"v1"}, {u"k2", u""}});

    brantock::ApplicationDescription application;
    ASSERT_EQ(brantock::ReadApplicationRecord(packed.data(), application), 0u);
    EXPECT_EQ(application.appCode, u"APP");
    EXPECT_EQ(application.searchPaths, config.searchPaths);
    ASSERT_EQ(application.modules.size(), 2u);
    ExpectAgree(application.modules[0], config.modules[0]);
    ExpectAgree(application.modules[1], config.modules[1]);

    brantock::Parameters parameters;
    // The pairs come as a pointer and a separate count, both taken from the packed object.
    ASSERT_EQ(brantock::ReadParameterPairs(pairs.data(), pairs.count(), parameters), 0u);
    EXPECT_EQ(parameters, (brantock::Parameters{{u"k1", u"v1"}, {u"k2", u""}}));
}

// A host table over managers that load the fake module library.
class HostTableTest : public ::testing::Test {
protected:
    // Every manager the table creates takes its options from this factory, so all of them load
    // through fake_; the no-op deleter leaves fake_ owned by the fixture.
    HostTableTest() {
        brantock::SetHostManagerOptions([this] {
            brantock::ManagerOptions options;
            options.loader = std::shared_ptr<brantock::LibraryLoader>(&fake_, [](auto*) {});
            return options;
        });
        EXPECT_EQ(table_->create(&instance_, 0), 0u);
    }
    ~HostTableTest() override {
        // The instance is destroyed while the factory still names fake_, and only then is the
        // factory cleared.
        table_->destroy(instance_);
        brantock::SetHostManagerOptions(nullptr);
    }

    // One module record of the fake library (loaded at start; it has a trigger subscription,
    // which needs no bus then), packed by the binding, then spoilt by `spoil`.
    struct Record {
        // Only the first kModuleSize bytes are copied, so a spoil changes this copy; pointers
        // inside it still point into packed's storage, which must outlive the copy.
        explicit Record(std::function<void(uint8_t*)> spoil = nullptr)
            : modules{BindingModule(u"Fake", false)}, packed(modules) {
            bytes.assign(packed.data(), packed.data() + Ostrand::records::kModuleSize);
            if (spoil) {
                spoil(bytes.data());
            }
        }
        // Declared before packed, which is built from it in the initialiser list and so needs it
        // constructed first.
        std::vector<Ostrand::ModuleDescription> modules;
        Ostrand::records::PackedModules packed;
        std::vector<uint8_t> bytes;
    };

    const BrantockHostFunctions* table_ = brantock::HostTable();
    FakeModuleLibrary fake_;
    BrantockInstance instance_ = 0;
};

// memcpy writes at any offset regardless of the type's alignment.
template <typename T>
void Write(uint8_t* record, size_t offset, T value) {
    std::memcpy(record + offset, &value, sizeof value);
}

TEST_F(HostTableTest, StartLoadsOnTheCallingThroughTheTable) {
    Record record;
    ASSERT_EQ(table_->addModule(instance_, record.bytes.data()), 0u);
    // addModule only records the description; nothing is opened until start.
    EXPECT_EQ(fake_.openCount, 0);
    ASSERT_EQ(table_->start(instance_), 0u);
    const std::vector<FakeCall> calls = fake_.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().entry, brantock::Entry::StartModule);
    // Start ran the module's entries on the calling thread, not on one of the manager's own.
    EXPECT_EQ(calls.back().thread, std::this_thread::get_id());
    EXPECT_EQ(fake_.name, u"Fake");
    EXPECT_EQ(table_->stop(instance_), 0u);
}

TEST_F(HostTableTest, BadRecordsAndFlagsChangeNothing) {
    struct Case {
        const char* label;
        std::function<uint32_t()> call;
        uint32_t status;
    };
    // Each spoil overwrites one value at a fixed offset of the packed record; the case label below
    // says which refusal it should cause.
    Record wrongVersion([](uint8_t* r) { Write<uint32_t>(r, 0, 2); });
    Record nullName([](uint8_t* r) { Write<const char16_t*>(r, 4, nullptr); });
    Record nullStartType([](uint8_t* r) { Write<const char16_t*>(r, 84, nullptr); });
    Record countWithoutRecords([](uint8_t* r) { Write<const uint8_t*>(r, 60, nullptr); });
    // Reads the pointer stored at offset 76 and writes 7 into the first two bytes it points to, a
    // subscription record held in packed's storage rather than in the copied bytes.
    Record badSubscription([](uint8_t* r) {
        uint8_t* first = nullptr;
        std::memcpy(&first, r + 76, sizeof first);
        Write<uint16_t>(first, 0, 7);
    });
    Record good;
    // Preset to 9 so that any status a refused call writes shows up.
    uint32_t statuses[2] = {9, 9};
    // Two whole records back to back: a good one, then one with the wrong version.
    std::vector<uint8_t> goodThenBad = good.bytes;
    goodThenBad.insert(goodThenBad.end(), wrongVersion.bytes.begin(), wrongVersion.bytes.end());
    const Case cases[] = {
        {"record version", [&] { return table_->addModule(instance_, wrongVersion.bytes.data()); },
         BRANTOCK_STATUS_INVALID_PARAMETER},
        {"null name", [&] { return table_->loadModule(instance_, nullName.bytes.data()); },
         BRANTOCK_STATUS_INVALID_PARAMETER},
        {"null start type",
         [&] { return table_->addModule(instance_, nullStartType.bytes.data()); },
         BRANTOCK_STATUS_INVALID_PARAMETER},
        {"count without records",
         [&] { return table_->addModule(instance_, countWithoutRecords.bytes.data()); },
         BRANTOCK_STATUS_INVALID_PARAMETER},
        {"subscription version",
         [&] { return table_->addModule(instance_, badSubscription.bytes.data()); },
         BRANTOCK_STATUS_INVALID_PARAMETER},
        {"null record", [&] { return table_->addModule(instance_, nullptr); },
         BRANTOCK_STATUS_INVALID_PARAMETER},
        {"a bad record in a list",
         [&] { return table_->addModuleList(instance_, goodThenBad.data(), statuses, 2); },
         BRANTOCK_STATUS_INVALID_PARAMETER},
        {"a list count without records",
         [&] { return table_->loadModuleList(instance_, nullptr, statuses, 1); },
         BRANTOCK_STATUS_INVALID_PARAMETER},
        {"parameters count without pairs",
         [&] {
             // A packed empty configuration makes the application valid, so only the count of 1
             // with no pairs is wrong.
             const Ostrand::AppConfig config;
             const Ostrand::records::PackedApplication app(config);
             return table_->initialize(instance_, app.data(), 1, nullptr);
         },
         BRANTOCK_STATUS_INVALID_PARAMETER},
        {"no application", [&] { return table_->initialize(instance_, nullptr, 0, nullptr); },
         BRANTOCK_STATUS_INVALID_PARAMETER},
        {"unload flag", [&] { return table_->unloadModule(instance_, u"Fake", 1); },
         BRANTOCK_STATUS_INVALID_PARAMETER},
        {"purge without a name", [&] { return table_->purgeModule(instance_, nullptr, 0); },
         BRANTOCK_STATUS_INVALID_PARAMETER},
        {"create flag",
         [&] {
             // A separate variable, so a refused create cannot touch instance_.
             BrantockInstance other = 0;
             return table_->create(&other, 1);
         },
         BRANTOCK_STATUS_INVALID_PARAMETER},
        {"no instance", [&] { return table_->start(0); }, BRANTOCK_STATUS_INVALID_HANDLE},
        {"unknown instance", [&] { return table_->wait(instance_ + 1000); },
         BRANTOCK_STATUS_INVALID_HANDLE},
        {"unknown instance destroyed", [&] { return table_->destroy(instance_ + 1000); },
         BRANTOCK_STATUS_INVALID_HANDLE},
        {"unused position", [&] { return table_->unused6(instance_); },
         BRANTOCK_STATUS_NOT_SUPPORTED},
        {"unused position 14", [&] { return table_->unused10[4](instance_); },
         BRANTOCK_STATUS_NOT_SUPPORTED},
    };
    // SCOPED_TRACE labels any failure with the case that caused it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.call(), c.status);
    }
    EXPECT_EQ(statuses[0], 9u);  // a refused list writes no status
    // Nothing was added: start loads nothing.
    EXPECT_EQ(table_->start(instance_), 0u);
    // Neither the good record of goodThenBad nor any other was added, so start opened no library.
    EXPECT_EQ(fake_.openCount, 0);
}

TEST_F(HostTableTest, ListsWriteOneStatusPerRecordAndDestroyedHandlesAreGone) {
    Record good;
    // The same record twice: the second has the same name as the first.
    std::vector<uint8_t> two = good.bytes;
    two.insert(two.end(), good.bytes.begin(), good.bytes.end());
    uint32_t statuses[2] = {9, 9};
    // The list's result is the failing record's status, while each record still gets its own
    // status.
    EXPECT_EQ(table_->addModuleList(instance_, two.data(), statuses, 2),
              BRANTOCK_STATUS_DUPLICATE_MODULE);
    EXPECT_EQ(statuses[0], 0u);
    EXPECT_EQ(statuses[1], BRANTOCK_STATUS_DUPLICATE_MODULE);
    // A count of zero is accepted with null records and statuses.
    EXPECT_EQ(table_->loadModuleList(instance_, nullptr, nullptr, 0), 0u);

    BrantockInstance other = 0;
    // A second instance gets its own handle; once destroyed, that handle is refused like an
    // unknown one.
    ASSERT_EQ(table_->create(&other, 0), 0u);
    EXPECT_NE(other, instance_);
    EXPECT_EQ(table_->destroy(other), 0u);
    EXPECT_EQ(table_->start(other), BRANTOCK_STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace brantocktest
