/*
 * Checks how the daemon call timeout is read from text: no text or empty text gives the default, a
 * plain positive decimal that fits an int gives that many milliseconds, and zero, signs, spaces,
 * units or overflow give no value. The process setting reads the named environment variable and
 * falls back to the default when it is unset or unreadable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/Connection.h"

namespace {

using tidewire::DaemonCallTimeoutFromText;
using tidewire::kDefaultDaemonCallTimeoutMs;

TEST(DaemonCallTimeoutTest, TheSettingIsAPositiveNumberOfMilliseconds) {
    const struct {
        // nullopt marks refused text, unlike the default given for absent text.
        const char* text;
        std::optional<int> timeout;
    } cases[] = {
        {nullptr, kDefaultDaemonCallTimeoutMs},
        {"", kDefaultDaemonCallTimeoutMs},
        {"250", 250},
        {"1", 1},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5s", std::nullopt},
        {"ten", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DaemonCallTimeoutFromText(c.text), c.timeout) << (c.text ? c.text : "(none)");
    }
}

TEST(DaemonCallTimeoutTest, TheProcessSettingFallsBackToTheDefault) {
    const char* name = tidewire::kDaemonCallTimeoutVariable;
    ::setenv(name, "1500", 1);
    EXPECT_EQ(tidewire::DaemonCallTimeoutSetting(), 1500);
    ::setenv(name, "soon", 1);
    EXPECT_EQ(tidewire::DaemonCallTimeoutSetting(), kDefaultDaemonCallTimeoutMs);
    ::unsetenv(name);
    // Unsetting leaves the variable absent for later tests in this process.
    EXPECT_EQ(tidewire::DaemonCallTimeoutSetting(), kDefaultDaemonCallTimeoutMs);
}

}  // namespace
