#include <dbus/dbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "netprobe/NetworkManagerProbe.h"
#include "support/MachineRootFixture.h"

extern char** environ;

namespace {

// A private message bus on loopback, in the test's machine root.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& folder) {
        const std::string config = folder + "/bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << folder
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n";
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        const std::string configArg = "--config-file=" + config;
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(configArg.c_str()),
                        const_cast<char*>("--nofork"), const_cast<char*>("--print-address"),
                        nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        char c;
        while (pid_ > 0 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n') {
            address_.push_back(c);
        }
        ::close(pipeFds[0]);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// Stands in for NetworkManager: answers Properties.Get for the properties it is given.
class FakeNetworkManager {
public:
    FakeNetworkManager(const std::string& address, std::map<std::string, uint32_t> properties)
        : properties_(std::move(properties)) {
        DBusError error;
        dbus_error_init(&error);
        bus_ = dbus_connection_open_private(address.c_str(), &error);
        if (bus_ != nullptr && dbus_bus_register(bus_, &error)) {
            dbus_bus_request_name(bus_, "org.freedesktop.NetworkManager",
                                  DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
            dbus_connection_add_filter(bus_, &FakeNetworkManager::Handle, this, nullptr);
            thread_ = std::thread([this] {
                while (!stop_ && dbus_connection_read_write_dispatch(bus_, 50)) {
                }
            });
        }
        dbus_error_free(&error);
    }
    ~FakeNetworkManager() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (bus_ != nullptr) {
            dbus_connection_close(bus_);
            dbus_connection_unref(bus_);
        }
    }

private:
    static DBusHandlerResult Handle(DBusConnection* bus, DBusMessage* message, void* self) {
        auto* fake = static_cast<FakeNetworkManager*>(self);
        if (!dbus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get")) {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        const char* interface = nullptr;
        const char* name = nullptr;
        dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING,
                              &name, DBUS_TYPE_INVALID);
        const auto it = name == nullptr ? fake->properties_.end() : fake->properties_.find(name);
        DBusMessage* reply = nullptr;
        if (it == fake->properties_.end()) {
            reply =
                dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
        } else {
            reply = dbus_message_new_method_return(message);
            DBusMessageIter iter;
            DBusMessageIter variant;
            dbus_message_iter_init_append(reply, &iter);
            dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "u", &variant);
            const dbus_uint32_t value = it->second;
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &value);
            dbus_message_iter_close_container(&iter, &variant);
        }
        dbus_connection_send(bus, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    std::map<std::string, uint32_t> properties_;
    DBusConnection* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

class NetworkManagerProbeTest : public zeltest::MachineTest {};

TEST_F(NetworkManagerProbeTest, MapsConnectivityAndStateToTheAnswer) {
    PrivateBus bus(root());
    ASSERT_FALSE(bus.address().empty());
    const struct {
        std::map<std::string, uint32_t> properties;
        int answer;
    } cases[] = {
        {{{"Connectivity", 4}}, 1},                 // full
        {{{"Connectivity", 3}}, 0},                 // limited
        {{{"Connectivity", 2}}, 0},                 // behind a portal
        {{{"Connectivity", 0}, {"State", 70}}, 1},  // checking off: connected globally
        {{{"Connectivity", 0}, {"State", 50}}, 0},  // checking off: local only
        {{{"State", 70}}, -1},                      // cannot ask the connectivity
    };
    for (const auto& c : cases) {
        FakeNetworkManager manager(bus.address(), c.properties);
        EXPECT_EQ(win32::QueryNetworkManagerConnectivity(bus.address(), 5000), c.answer);
    }
}

TEST_F(NetworkManagerProbeTest, NoNetworkManagerOrNoBusAnswersMinusOne) {
    PrivateBus bus(root());
    ASSERT_FALSE(bus.address().empty());
    EXPECT_EQ(win32::QueryNetworkManagerConnectivity(bus.address(), 5000), -1);
    EXPECT_EQ(win32::QueryNetworkManagerConnectivity("unix:path=" + root() + "/none", 5000), -1);
}

}  // namespace
