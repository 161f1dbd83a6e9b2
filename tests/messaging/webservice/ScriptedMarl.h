// Test doubles of the request handler's collaborators: an analytics wrapper that records its
// events and a machine root holding the messaging application's service keys (the platform
// client they script is platformclient/testing/FakeMarlClient.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/analytics/AnalyticsWrapper.h"
#include "diagnostics/analytics/testing/RecordingAnalytics.h"
#include "platformclient/testing/FakeMarlClient.h"
#include "support/MachineRootFixture.h"

namespace webservicetest {

using Ostrand::testing::FakeMarlClient;

inline constexpr char kAppKey[] = "0123456789ABCDEF0123456789ABCDEFXYZ";
inline constexpr char kSharedKey[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+/=";

// Writes the service keys of a machine root the way its set-up does (mode 0600).
inline void WriteServiceKeys(const std::string& root) {
    std::filesystem::create_directories(root + "/settings");
    const std::string path = root + "/settings/service.keys";
    std::ofstream(path, std::ios::trunc)
        << "ServiceAppKey=" << kAppKey << "\nServiceSharedKey=" << kSharedKey << "\n";
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

using analyticstest::RecordingAnalytics;

}  // namespace webservicetest
