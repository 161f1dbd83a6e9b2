// The fixture of the bus client's integration tests: a set-up machine whose bus daemon runs
// and whose registry names the folder of the bus library as the platform's install folder, and
// an inbox that collects what a handler receives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <zelmachine.h>

#include "foundation/registry/CRegKey.h"
#include "framework/bus/MessageBusClient.h"
#include "support/MachineRootFixture.h"
#include "support/BusDaemon.h"

namespace bustest {

using namespace Ostrand;
using namespace std::chrono_literals;

// The folder of the built bus library, which the machine names as the platform's install folder.
inline std::u16string BusLibraryFolder() {
    return std::filesystem::path(ZEL_PATH_Tidewire).parent_path().u16string();
}

// Messages a handler received, for the test to wait on.
class Inbox {
public:
    MessageHandler handler() {
        return [this](const std::shared_ptr<Message>& message) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.push_back(message);
            }
            changed_.notify_all();
            return MODULE_STATUS_SUCCESS;
        };
    }
    bool WaitFor(size_t count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
    }
    std::vector<std::shared_ptr<Message>> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Message>> messages_;
};

// A set-up machine whose bus daemon runs and whose registry names the folder of the bus
// library as the platform's install folder.
class BusClientIntegrationTest : public zeltest::MachineTest {
protected:
    // Arguments start-bus is given after the root (more users it admits, for instance).
    virtual std::vector<std::string> DaemonArguments() const { return {}; }

    void SetUp() override {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        Ambertide::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QUILLON\\KEELBASE"), ERROR_SUCCESS);
        ASSERT_EQ(key.SetStringValue(u"Install Dir", BusLibraryFolder().c_str()), ERROR_SUCCESS);
        bus_ = std::make_unique<zeltest::BusDaemon>(TIDEWIRE_START_BUS, root(), DaemonArguments());
        ASSERT_TRUE(bus_->started());
    }
    void TearDown() override { bus_.reset(); }
    std::unique_ptr<MessageBusClient> client() {
        auto made = MessageBusClient::getInstance();
        EXPECT_NE(made, nullptr);
        return made;
    }

private:
    std::unique_ptr<zeltest::BusDaemon> bus_;
};

}  // namespace bustest
