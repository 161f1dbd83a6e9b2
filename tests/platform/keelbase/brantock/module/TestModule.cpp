// A module library for the module manager's tests. It answers requests named
// "brantock.test.echo" with "brantock.test.echo.reply" (payload: its setting "reply", ":" and
// the request's payload), asks to be unloaded when "brantock.test.unload" arrives, and appends
// each step of its life (with the thread that ran it) to the file named by its setting "trace".
// It ends its subscriptions in uninitialize. The setting "failAt" ("initialize" or "start") makes
// that step fail; "unloadInStart" = "1" makes it ask to be unloaded from inside its start.
// "failStartOnce" names a file: while it exists, start removes it and fails. "startGate" names a
// file start waits for (up to 30 seconds), so a test can hold the module mid-load.
// "traceEchoes" = "1" adds a step "echo:<payload>" for each request, in the order it handles them.
// "closeLink" names the shared bus's socket: start opens a bus handle of the module's own and
// shuts its connection to that socket down, as the daemon closing it would (step "link-closed").
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <windows.h>

#include "foundation/HelperFunctions.h"
#include "framework/bus/MessageBusLib.h"
#include "framework/module/BaseModule.h"
#include "framework/module/ModuleFactory.h"
#include "support/SocketsTo.h"

namespace {

constexpr char16_t kEchoName[] = u"brantock.test.echo";
constexpr char16_t kUnloadName[] = u"brantock.test.unload";

class TestModule : public Ostrand::BaseModule {
public:
    ~TestModule() override { trace("destroy"); }

    Ostrand::ModuleStatus initialize() override {
        trace("initialize");
        if (setting(u"failAt") == u"initialize") {
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        Ostrand::ModuleStatus status = subscribe(kEchoName, [this](const auto& request) {
            if (setting(u"traceEchoes") == u"1") {
                trace("echo:" + helper::ToUTF8(request->getPayload()));
            }
            auto reply = request->createReply(u"brantock.test.echo.reply", u"",
                                              setting(u"reply") + u":" + request->getPayload());
            return reply ? publish(reply) : MODULE_STATUS_UNSUCCESSFUL;
        });
        if (status == MODULE_STATUS_SUCCESS) {
            status = subscribe(kUnloadName, [this](const auto&) {
                trace("unload-asked");
                const Ostrand::ModuleStatus asked = unload();
                trace("unload-returned " + std::to_string(asked));
                return asked;
            });
        }
        return status;
    }

    Ostrand::ModuleStatus start() override {
        trace("start");
        if (setting(u"failAt") == u"start") {
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        const std::string gate = helper::ToUTF8(setting(u"startGate"));
        for (int i = 0; !gate.empty() && !std::ifstream(gate) && i < 3000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string failOnce = helper::ToUTF8(setting(u"failStartOnce"));
        if (!failOnce.empty() && std::remove(failOnce.c_str()) == 0) {
            trace("start-failed");
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        if (setting(u"unloadInStart") == u"1") {
            trace("unload-returned " + std::to_string(unload()));
        }
        if (const std::string socket = helper::ToUTF8(setting(u"closeLink")); !socket.empty()) {
            closeOwnLink(socket);
        }
        return MODULE_STATUS_SUCCESS;
    }

    Ostrand::ModuleStatus stop() override {
        trace("stop");
        return MODULE_STATUS_SUCCESS;
    }

    // Ends the subscriptions here, while the whole object still exists: unsubscribing waits
    // for a handler that is still running (such as the one that asked for the unload).
    Ostrand::ModuleStatus uninitialize() override {
        unsubscribe(kEchoName);
        unsubscribe(kUnloadName);
        trace("uninitialize");
        return MODULE_STATUS_SUCCESS;
    }

private:
    // Opens a handle of the module's own (kept until the module goes) and shuts down its
    // connection to socket; the module's other handle, the manager's, stays as it is.
    void closeOwnLink(const std::string& socket) {
        const std::set<int> before = zeltest::SocketsTo(socket);
        try {
            ownBus_ = std::make_unique<Ostrand::MessageBusLib>();
        } catch (const std::exception& e) {
            trace(std::string("own-bus-failed:") + e.what());
            return;
        }
        size_t closed = 0;
        for (int fd : zeltest::SocketsTo(socket)) {
            if (before.count(fd) == 0 && ::shutdown(fd, SHUT_RDWR) == 0) {
                ++closed;
            }
        }
        trace(closed == 1 ? "link-closed" : "links-closed:" + std::to_string(closed));
    }

    std::u16string setting(const std::u16string& key) const {
        auto it = settings_.find(key);
        return it == settings_.end() ? std::u16string() : it->second;
    }

    void trace(const std::string& step) const {
        const std::u16string file = setting(u"trace");
        if (file.empty()) {
            return;
        }
        std::ofstream out(helper::ToUTF8(file), std::ios::app);
        out << step << ' ' << GetCurrentThreadId() << '\n';
    }

    std::unique_ptr<Ostrand::MessageBusLib> ownBus_;
};

}  // namespace

Ostrand::ModuleStatus CreateModuleInstance(Ostrand::Module** out) {
    return Ostrand::createModuleInstance<TestModule>(out);
}
