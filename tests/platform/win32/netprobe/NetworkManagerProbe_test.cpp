// The layer's NetworkManager probe against the NetworkManager simulator on a private bus, and
// the bus the machine's "machine/network.ini" names.
#include <filesystem>
#include <fstream>
#include <string>

#include "netprobe/NetworkManagerProbe.h"
#include "support/MachineRootFixture.h"
#include "support/NetManagerSim.h"
#include "zelconnectivity.h"

namespace {

// Each test runs under the machine root from zeltest::MachineTest. The private bus is made from
// root(), and network.ini is written under it.
class NetworkManagerProbeTest : public zeltest::MachineTest {};

TEST_F(NetworkManagerProbeTest, MapsConnectivityAndStateToTheAnswer) {
    zeltest::PrivateBus bus(root());
    ASSERT_FALSE(bus.address().empty());
    zeltest::NetManagerSim manager(ZEL_PATH_zel_netmanager_sim, bus.address());
    ASSERT_TRUE(manager.ready());
    const struct {
        const char* connectivity;
        const char* state;
        int answer;
    } cases[] = {
        {"4", "70", 1},  // full
        {"3", "70", 0},  // limited
        {"2", "70", 0},  // behind a portal
        {"1", "20", 0},  // none
        {"0", "70", 1},  // checking off: connected globally
        {"0", "50", 0},  // checking off: local only
    };
    // Each case sets connectivity and then state in the simulator, and asks again with a 5000
    // timeout. Connectivity 4 gives 1 and 1 to 3 give 0. At 0, where checking is off, the state
    // decides: 70 gives 1 and 50 gives 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.connectivity) + "/" + c.state);
        ASSERT_TRUE(manager.Set(std::string("connectivity ") + c.connectivity));
        ASSERT_TRUE(manager.Set(std::string("state ") + c.state));
        EXPECT_EQ(win32::QueryNetworkManagerConnectivity(bus.address(), 5000), c.answer);
    }
    // A manager that cannot tell its connectivity gives no answer.
    ASSERT_TRUE(manager.Set("hide"));
    EXPECT_EQ(win32::QueryNetworkManagerConnectivity(bus.address(), 5000), -1);
}

TEST_F(NetworkManagerProbeTest, NoNetworkManagerOrNoBusAnswersMinusOne) {
    zeltest::PrivateBus bus(root());
    ASSERT_FALSE(bus.address().empty());
    EXPECT_EQ(win32::QueryNetworkManagerConnectivity(bus.address(), 5000), -1);
    // A bus address whose path has nothing listening also answers -1, the same as a bus without a
    // manager.
    EXPECT_EQ(win32::QueryNetworkManagerConnectivity("unix:path=" + root() + "/none", 5000), -1);
}

TEST_F(NetworkManagerProbeTest, TheMachineNamesTheBusToAsk) {
    // Before the machine file exists no bus is named, so the address is empty.
    EXPECT_EQ(win32::NetworkManagerBusAddress(), "");
    zeltest::PrivateBus bus(root());
    ASSERT_FALSE(bus.address().empty());
    // Starting the simulator at "none" makes the first public answer 0.
    zeltest::NetManagerSim manager(ZEL_PATH_zel_netmanager_sim, bus.address(),
                                   {"--connectivity", "none"});
    ASSERT_TRUE(manager.ready());
    std::filesystem::create_directories(root() + "/machine");
    // The Bus key of the [NetworkManager] section names the bus. The public call then follows the
    // simulator's change from none to full between two calls.
    std::ofstream(root() + "/machine/network.ini")
        << "[NetworkManager]\nBus=" << bus.address() << "\n";
    EXPECT_EQ(win32::NetworkManagerBusAddress(), bus.address());
    EXPECT_EQ(ZelQueryInternetConnectivity(), 0);
    ASSERT_TRUE(manager.Set("connectivity full"));
    EXPECT_EQ(ZelQueryInternetConnectivity(), 1);
}

}  // namespace
