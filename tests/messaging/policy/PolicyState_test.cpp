// The policy state kept in the registry: scrambled DWORD values under
// Software\Quillon\ZEL\Settings.
#include "messaging/policy/PolicyManager.h"

#include <gtest/gtest.h>

#include <optional>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/time/testing/FakeClock.h"
#include "support/MachineRootFixture.h"
#include "zelmachine.h"

namespace {

using ETWLogging::LevelError;
using Messaging::PolicyManager;

// Key under HKEY_LOCAL_MACHINE where every value checked here lives, each read and written with
// the kScrambled flag.
constexpr char16_t kSettings[] = u"Software\\Quillon\\ZEL\\Settings";

// Stored and Store share the manager's registry object and use the same scrambled flag, so they
// see exactly what the manager writes. ZelSetUpMachine must return 0 before any scrambled access.
class PolicyStateTest : public zeltest::MachineTest {
protected:
    // The machine's scrambler keys.
    void SetUp() override { ASSERT_EQ(0u, ZelSetUpMachine()); }

    // The value as the policy manager stores it (scrambled); nullopt when it cannot be read.
    std::optional<DWORD> Stored(const char16_t* name) {
        DWORD type = 0;
        DWORD value = 0;
        // Limits the read to one DWORD. A value of another registry type is reported as nullopt
        // rather than as a number.
        ULONG bytes = sizeof value;
        if (registry->RegReadValue(HKEY_LOCAL_MACHINE, kSettings, name, &type, &value, &bytes,
                                   Ostrand::QnRegAPI::kScrambled) != ERROR_SUCCESS ||
            type != REG_DWORD) {
            return std::nullopt;
        }
        return value;
    }
    void Store(const char16_t* name, DWORD value) {
        ASSERT_EQ(ERROR_SUCCESS,
                  registry->RegWriteValue(HKEY_LOCAL_MACHINE, kSettings, name, REG_DWORD, &value,
                                          sizeof value, Ostrand::QnRegAPI::kScrambled));
    }

    std::shared_ptr<Ostrand::QnRegAPI> registry = std::make_shared<Ostrand::QnRegAPI>();
    std::shared_ptr<Ambertide::testing::FakeClock> clock =
        std::make_shared<Ambertide::testing::FakeClock>();
    PolicyManager policy{registry, clock};
};

// With no settings key, IsEnabled writes the default 0. IsPolicyRetrieved only reads, so
// PolicyRetrieved is still absent. isPolicyRefreshRequired then writes 0 there, and the frequency
// and glancer getters write 14400 and 0.
TEST_F(PolicyStateTest, WithoutASettingsKeyTheDefaultsAreWritten) {
    EXPECT_FALSE(policy.IsEnabled());
    EXPECT_EQ(0u, Stored(u"Enabled"));
    EXPECT_FALSE(policy.IsPolicyRetrieved());
    EXPECT_EQ(std::nullopt, Stored(u"PolicyRetrieved"));

    EXPECT_TRUE(policy.isPolicyRefreshRequired());
    EXPECT_EQ(0u, Stored(u"PolicyRetrieved"));

    DWORD frequency = 1;
    EXPECT_TRUE(policy.GetFrequency(frequency));
    EXPECT_EQ(14400u, frequency);
    EXPECT_EQ(14400u, Stored(u"Frequency"));

    DWORD glancer = 1;
    EXPECT_TRUE(policy.GetGlancerFallbackTime(glancer));
    EXPECT_EQ(0u, glancer);
    EXPECT_EQ(0u, Stored(u"GlancerFallbackTime"));
}

TEST_F(PolicyStateTest, ValuesAreStoredScrambled) {
    ASSERT_TRUE(policy.Enable());
    DWORD type = 0;
    DWORD plain = 0;
    ULONG bytes = sizeof plain;
    // Flag 0 reads the raw bytes, so a stored 1 must not appear as a plain DWORD 1.
    const LONG status =
        registry->RegReadValue(HKEY_LOCAL_MACHINE, kSettings, u"Enabled", &type, &plain, &bytes, 0);
    EXPECT_FALSE(status == ERROR_SUCCESS && type == REG_DWORD && plain == 1)
        << "a plain reader sees the value";
    EXPECT_EQ(1u, Stored(u"Enabled"));
}

TEST_F(PolicyStateTest, EnabledValues) {
    const struct {
        DWORD stored;
        bool enabled;
    } cases[] = {{1, true}, {0, false}, {2, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        // A new capture for each row confirms the error line appears only for stored values above
        // 1, which also stay unchanged in the registry.
        ETWLogging::testing::LogCapture log;
        Store(u"Enabled", c.stored);
        EXPECT_EQ(c.enabled, policy.IsEnabled()) << c.stored;
        // A value other than 0 and 1 counts as off and is left as it is.
        EXPECT_EQ(c.stored, Stored(u"Enabled"));
        EXPECT_EQ(c.stored > 1, log.Contains(LevelError,
                                             u"Unable to determine state of ZEL. ZEL "
                                             u"is assumed to be turned off."));
    }
}

TEST_F(PolicyStateTest, EnableAndDisableSwitch) {
    EXPECT_TRUE(policy.Enable());
    EXPECT_TRUE(policy.IsEnabled());
    EXPECT_TRUE(policy.Disable());
    EXPECT_FALSE(policy.IsEnabled());
    EXPECT_EQ(0u, Stored(u"Enabled"));
}

// Only the exact value 1 counts as retrieved; 7 reads as false.
TEST_F(PolicyStateTest, PolicyRetrievedValues) {
    const struct {
        DWORD stored;
        bool retrieved;
    } cases[] = {{1, true}, {0, false}, {7, false}};
    for (const auto& c : cases) {
        Store(u"PolicyRetrieved", c.stored);
        EXPECT_EQ(c.retrieved, policy.IsPolicyRetrieved()) << c.stored;
    }
}

// Setting true stores the clock's Unix seconds as the stamp. Setting false clears the flag but
// leaves the earlier stamp.
TEST_F(PolicyStateTest, RetrievalStampsTheClock) {
    clock->SetUnixSeconds(1234567);
    ASSERT_TRUE(policy.SetPolicyRetrieved(true));
    EXPECT_EQ(1u, Stored(u"PolicyRetrieved"));
    EXPECT_EQ(1234567u, Stored(u"TimeSincePolicyRetrieved"));

    clock->SetUnixSeconds(2000000);
    ASSERT_TRUE(policy.SetPolicyRetrieved(false));
    EXPECT_EQ(0u, Stored(u"PolicyRetrieved"));
    EXPECT_EQ(1234567u, Stored(u"TimeSincePolicyRetrieved"));
}

// The stored policy is fresh only while now minus the stamp is below 86400: now-86399 is fresh,
// while now-86400 and a stamp 10 seconds in the future need a refresh. When a refresh is needed
// the flag is reset to 0 and the stamp is left as it was.
TEST_F(PolicyStateTest, PolicyIsFreshForLessThanADay) {
    const uint32_t now = static_cast<uint32_t>(clock->UnixSeconds());
    const struct {
        const char* name;
        uint32_t stamp;
        bool refresh;
    } cases[] = {
        {"just retrieved", now, false},           {"86399 seconds ago", now - 86399, false},
        {"86400 seconds ago", now - 86400, true}, {"a year ago", now - 365 * 86400, true},
        {"in the future", now + 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store(u"PolicyRetrieved", 1);
        Store(u"TimeSincePolicyRetrieved", c.stamp);
        EXPECT_EQ(c.refresh, policy.isPolicyRefreshRequired());
        EXPECT_EQ(c.refresh ? 0u : 1u, Stored(u"PolicyRetrieved"));
        EXPECT_EQ(c.stamp, Stored(u"TimeSincePolicyRetrieved"));
    }
}

TEST_F(PolicyStateTest, StoredFrequencyAndGlancerTimeAreReadBack) {
    ASSERT_TRUE(policy.SetFrequency(600));
    ASSERT_TRUE(policy.SetGlancerFallbackTime(45));
    DWORD frequency = 0;
    DWORD glancer = 0;
    EXPECT_TRUE(policy.GetFrequency(frequency));
    EXPECT_TRUE(policy.GetGlancerFallbackTime(glancer));
    EXPECT_EQ(600u, frequency);
    EXPECT_EQ(45u, glancer);
}

// Four bytes of REG_SZ (the UTF-16 "1" plus its terminator) count as unreadable, so the default
// 14400 is returned and written over them.
TEST_F(PolicyStateTest, AValueOfAnotherTypeCountsAsUnreadable) {
    const std::u16string text = u"1";
    ASSERT_EQ(ERROR_SUCCESS,
              registry->RegWriteValue(HKEY_LOCAL_MACHINE, kSettings, u"Frequency", REG_SZ,
                                      text.c_str(), 4, Ostrand::QnRegAPI::kScrambled));
    DWORD frequency = 0;
    EXPECT_TRUE(policy.GetFrequency(frequency));
    EXPECT_EQ(14400u, frequency);
    EXPECT_EQ(14400u, Stored(u"Frequency"));
}

// A registry that can neither read nor write.
class BrokenRegistry : public Ostrand::QnRegAPI {
public:
    // Every read and write fails with ERROR_ACCESS_DENIED.
    LONG RegReadValue(HKEY, const std::u16string&, LPCWSTR, DWORD*, void*, ULONG*, DWORD) override {
        return ERROR_ACCESS_DENIED;
    }
    LONG RegWriteValue(HKEY, const std::u16string&, LPCWSTR, DWORD, const void*, ULONG,
                       DWORD) override {
        return ERROR_ACCESS_DENIED;
    }
};

// With no working registry, setters return false, IsEnabled and IsPolicyRetrieved return false,
// and isPolicyRefreshRequired returns true while logging that the flag could not be set. The
// Enable failure log includes the registry status, 5. Getters return false and leave the caller's
// 77 untouched.
TEST(PolicyStateBrokenRegistryTest, FailuresGiveDefaultsOrFalse) {
    ETWLogging::testing::LogCapture log;
    PolicyManager policy(std::make_shared<BrokenRegistry>(),
                         std::make_shared<Ambertide::testing::FakeClock>());
    EXPECT_FALSE(policy.Enable());
    EXPECT_TRUE(log.Contains(LevelError, u"Unable to turn on ZEL. Error: 5"));
    EXPECT_FALSE(policy.Disable());
    EXPECT_FALSE(policy.IsEnabled());
    EXPECT_FALSE(policy.IsPolicyRetrieved());
    EXPECT_FALSE(policy.SetPolicyRetrieved(true));
    EXPECT_FALSE(policy.SetTimeSincePolicyRetrieved());
    EXPECT_TRUE(policy.isPolicyRefreshRequired());
    EXPECT_TRUE(log.Contains(
        LevelError, u"Unable to set Refresh Policy flag. Policy may be stale until next run."));
    DWORD value = 77;
    EXPECT_FALSE(policy.GetFrequency(value));
    EXPECT_FALSE(policy.GetGlancerFallbackTime(value));
    EXPECT_EQ(77u, value);
    EXPECT_FALSE(policy.SetFrequency(1));
    EXPECT_FALSE(policy.SetGlancerFallbackTime(1));
}

// Defaults are reached through the interface, so a derived policy changes the fallback.
class EnabledByDefault : public PolicyManager {
public:
    using PolicyManager::PolicyManager;
    // The defaults are virtual, so these overrides replace what gets written when a value is
    // missing.
    bool GetDefaultEnabled() override { return true; }
    DWORD GetDefaultFrequency() override { return 60; }
};

// The subclass's defaults flow into the registry (Enabled 1, Frequency 60) and into
// GetDefaultPolicySettings, whose ttlCallFrequency takes its value from GetDefaultFrequency.
TEST_F(PolicyStateTest, OverriddenDefaultsAreWrittenBack) {
    EnabledByDefault derived(registry, clock);
    EXPECT_TRUE(derived.IsEnabled());
    EXPECT_EQ(1u, Stored(u"Enabled"));
    DWORD frequency = 0;
    EXPECT_TRUE(derived.GetFrequency(frequency));
    EXPECT_EQ(60u, frequency);
    EXPECT_EQ(60u, derived.GetDefaultPolicySettings().ttlCallFrequency);
}

}  // namespace
