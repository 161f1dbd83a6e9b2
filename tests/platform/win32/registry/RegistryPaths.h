// The registry tests' two paths into a machine's registry (see PathTest).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "registry/Service.h"
#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"
#include "support/RegistryService.h"

namespace regtest {

// The two ways into a machine's registry: the database opened by the process itself (the
// machine's owner), or the machine's registry service, which serves other users.
enum class Path { Direct, Service };

inline std::string PathName(const ::testing::TestParamInfo<Path>& info) {
    return info.param == Path::Direct ? "Direct" : "Service";
}

// A fresh machine per test whose registry this process reaches by the test's path: for the
// service path the machine's service runs and this process's calls go through it.
class PathTest : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (GetParam() == Path::Service) {
            service_.emplace(machine_.path());
            ASSERT_TRUE(service_->started());
            win32::registry::UseRegistryServiceForThisProcess(true);
        }
    }
    void TearDown() override { win32::registry::UseRegistryServiceForThisProcess(false); }

    const std::string& root() const { return machine_.path(); }

    // Runs `body` in a child process for the user nobody and answers its exit status (see
    // zeltest::RunAsNobody): on the service path the child is that user and the service checks
    // its calls; on the direct path the child stays the owner and the same checks run in it for
    // that user.
    int RunAsOtherUser(const std::function<int()>& body) {
        if (GetParam() == Path::Service) {
            return zeltest::RunAsNobody(root(), body);
        }
        return zeltest::RunAsNobody(root(), body, [] {
            static std::optional<win32::registry::ScopedRegistryCaller> caller;
            caller.emplace(zeltest::kNobodyId, zeltest::kNobodyId);
            return true;
        });
    }

private:
    zeltest::MachineRoot machine_;
    std::optional<zeltest::RegistryService> service_;
};

}  // namespace regtest
