// A host program's run through the module host client and the real Brantock.so, as the runner's
// legacy track does it: the configuration from an XML file, getInstance, initialize, start (the
// module starts on this thread), a request from another process answered over the real bus, an
// unload asked from the module's own handler, wait, stop. An untrusted module library is refused
// and the other module runs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "BusLibraryInstall.h"
#include "support/BusTestSupport.h"
#include "PeerSupport.h"
#include "TestModuleSupport.h"
#include "framework/host/AppConfigFactory.h"
#include "framework/host/ModuleManagerClient.h"
#include "support/SignedCopy.h"

namespace brantocktest {
namespace {

using namespace std::chrono_literals;

class HostClientTest : public keelbasetest::BusFixture {};

TEST_F(HostClientTest, HostRunsTheModuleUntilItAsksToBeUnloaded) {
    keelbasetest::Pipe go;
    keelbasetest::Pipe answer;
    // The other process, forked before this one starts any thread.
    keelbasetest::Peer peer([&] { return EchoThenAskForUnload(go, answer); });

    // The platform installed: the bus library and the module manager in its install folder.
    const std::string platform = root() + "/Keelbase";
    ASSERT_TRUE(InstallBusLibrary(platform));
    zeltest::CopyBinary(ZEL_PATH_Brantock, platform + "/Brantock.so", zeltest::CopyKind::Signed);
    // The test module is found along the search paths; the untrusted copy is named in full.
    const std::string modules = root() + "/modules";
    std::filesystem::create_directories(modules);
    zeltest::CopyBinary(ZEL_PATH_BrantockTestModule, modules + "/Good.so",
                        zeltest::CopyKind::Signed);
    zeltest::CopyBinary(ZEL_PATH_BrantockTestModule, modules + "/Bad.so",
                        zeltest::CopyKind::ByteChanged);
    const std::string trace = root() + "/trace.txt";
    const std::string xml = root() + "/Host.xml";
    std::ofstream(xml) << "<Application appcode='APP'><SearchPaths><Path path='relative'/>"
                          "<Path path='" +
                              modules +
                              "'/></SearchPaths><Modules>"
                              "<Module name='Untrusted' binary_file='Bad.so' binary_path='" +
                              modules +
                              "'/>"
                              "<Module name='TestModule' binary_file='Good.so'>"
                              "<Subscription name='brantock.test.echo' trigger_load='false'/>"
                              "</Module></Modules></Application>";

    auto config =
        Ostrand::AppConfigFactory().createAppConfigFromFile(std::u16string(xml.begin(), xml.end()));
    ASSERT_TRUE(config);
    std::unique_ptr<Ostrand::ModuleManager> manager = Ostrand::ModuleManagerClient::getInstance(0);
    ASSERT_TRUE(manager);
    ASSERT_EQ(manager->initialize(config, {{u"reply", u"host"},
                                           {u"trace", std::u16string(trace.begin(), trace.end())}}),
              0u);
    // The untrusted module fails; the other one runs.
    EXPECT_EQ(manager->start(), MODULE_STATUS_UNSUCCESSFUL);

    ASSERT_TRUE(go.Write("go"));
    EXPECT_EQ(answer.Read(), "0|brantock.test.echo.reply|host:ping");
    ASSERT_TRUE(go.Write("unload"));
    auto waited = std::async(std::launch::async, [&] { return manager->wait(); });
    ASSERT_EQ(waited.wait_for(kFailsafe), std::future_status::ready);
    EXPECT_EQ(waited.get(), 0u);
    EXPECT_EQ(manager->stop(), 0u);
    manager.reset();
    EXPECT_EQ(peer.Wait(), 0);

    // Started on this (the host's) thread; destroyed last, on another.
    const std::vector<TraceLine> lines = ReadTrace(trace);
    const std::vector<std::string> steps = Steps(lines);
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(steps[0], "initialize");
    EXPECT_EQ(steps[1], "start");
    EXPECT_EQ(lines[1].thread, std::to_string(gettid()));
    EXPECT_EQ(steps.back(), "destroy");
    EXPECT_NE(lines.back().thread, std::to_string(gettid()));
}

}  // namespace
}  // namespace brantocktest
