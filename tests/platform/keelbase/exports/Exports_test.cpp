// The library as the system binds it: its exports, the table, and failures without a bus.
#include <gtest/gtest.h>

#include <cstring>

#include "support/BusTestSupport.h"
#include "support/MachineRootFixture.h"

namespace keelbasetest {
namespace {

TEST(TidewireExportsTest, ExportsOnlyTheFourEntriesAndTheSubscriptionFromAUser) {
    Library lib;
    // dlerror() gives the reason the library failed to load when handle() is null.
    ASSERT_NE(lib.handle(), nullptr) << dlerror();
    for (const char* name : {"CreateObject", "ReleaseObject", "GetVersionNum", "GetVersionStr",
                             "TidewireSubscribeFromUser"}) {
        // Each of these five names must resolve as a dynamic symbol of the loaded library.
        EXPECT_NE(dlsym(lib.handle(), name), nullptr) << name;
    }
    // These mangled C++ names must not resolve, so they are kept out of the library's dynamic
    // symbol table.
    for (const char* name : {"_ZN8tidewire3Bus4OpenEv", "_ZN8tidewire3LogENS_8LogLevelEPKcz"}) {
        EXPECT_EQ(dlsym(lib.handle(), name), nullptr) << name;
    }
    // The casts give the exports the signatures the test assumes; calling through a mismatched
    // function type is undefined, so these must agree with the library's declarations.
    auto versionNum = reinterpret_cast<uint32_t (*)()>(dlsym(lib.handle(), "GetVersionNum"));
    auto versionStr = reinterpret_cast<const char* (*)()>(dlsym(lib.handle(), "GetVersionStr"));
    EXPECT_EQ(versionNum(), 2001000u);
    EXPECT_STREQ(versionStr(), "2.1.0");
}

TEST(TidewireExportsTest, CreateObjectGivesTheTableForItsVersionOnly) {
    Library lib;
    ASSERT_NE(lib.table(), nullptr);
    auto create = reinterpret_cast<void* (*)(uint32_t)>(dlsym(lib.handle(), "CreateObject"));
    // The library's own version yields the table, the same pointer lib.table() returns; an older
    // version and zero both get null.
    EXPECT_EQ(create(2001000), lib.table());
    EXPECT_EQ(create(2000000), nullptr);
    EXPECT_EQ(create(0), nullptr);
    // The table is read as an array of pointers, and its first ten slots must all be filled.
    const void* const* entries = reinterpret_cast<const void* const*>(lib.table());
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(entries[i], nullptr) << i;
    }
}

class TidewireWithoutBusTest : public zeltest::MachineTest {
protected:
    Library lib_;
};

TEST_F(TidewireWithoutBusTest, OpenFailsWhenTheMachineHasNoBus) {
    // A non-null sentinel shows that a failed open writes null to the handle rather than leaving
    // the old value there.
    TidewireHandle handle = reinterpret_cast<TidewireHandle>(0x1);
    EXPECT_EQ(lib_->open(&handle), TIDEWIRE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(lib_->open(nullptr), TIDEWIRE_STATUS_INVALID_PARAMETER);
}

TEST_F(TidewireWithoutBusTest, UnknownHandlesAreRefused) {
    int notAHandle = 0;
    // The address of a local is a pointer the library never issued, so each call below must refuse
    // it.
    TidewireHandle bogus = &notAHandle;
    TidewireMessageHeader header = Template();
    EXPECT_EQ(lib_->close(bogus), TIDEWIRE_STATUS_INVALID_HANDLE);
    EXPECT_EQ(lib_->publish(bogus, &header, u"a", u"b", u"c"), TIDEWIRE_STATUS_INVALID_HANDLE);
    EXPECT_EQ(lib_->publishAsActiveSession(nullptr, &header, u"a", u"b", u"c"),
              TIDEWIRE_STATUS_INVALID_HANDLE);
    EXPECT_EQ(lib_->request(bogus, 1, nullptr, &Recorder::OnReply, &header, u"a", u"b", u"c", 10),
              TIDEWIRE_STATUS_INVALID_HANDLE);
    // Subscription calls return an id rather than a status, and 0 signals refusal.
    EXPECT_EQ(lib_->subscribe(bogus, nullptr, &Recorder::OnMessage, u"a"), 0u);
    EXPECT_EQ(lib_->subscribeFilter(bogus, nullptr, &Recorder::OnMessage, u"a.*"), 0u);
    EXPECT_EQ(lib_->unsubscribe(bogus, 1), TIDEWIRE_STATUS_INVALID_HANDLE);
    EXPECT_EQ(lib_->releaseReplyCallback(bogus, &Recorder::OnReply),
              TIDEWIRE_STATUS_INVALID_HANDLE);
    // decltype of the declared function gives the pointer the exact signature of the export.
    const auto fromUser = reinterpret_cast<decltype(&TidewireSubscribeFromUser)>(
        dlsym(lib_.handle(), "TidewireSubscribeFromUser"));
    ASSERT_NE(fromUser, nullptr);
    uint32_t id = 7;
    EXPECT_EQ(fromUser(bogus, nullptr, &Recorder::OnMessage, u"a", 1000, &id),
              TIDEWIRE_STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace keelbasetest
