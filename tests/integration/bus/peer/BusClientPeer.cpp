// A second process on the machine's bus for the bus client's integration tests. It binds the
// bus library through the system's own client (MessageBusClient::getInstance), prints "ready",
// and then:
// - answers "test.ping" with the reply "test.pong" ("pong:" + payload);
// - on "test.block" sends a request "test.hold" of its own from inside the handler and blocks
//   until its reply (or timeout) arrives, then prints "released <reply status>";
// - on "test.report" prints what the bus stamped: "report <originator> <pid> <session>";
// - reads commands from stdin: "publish <name>" publishes an empty message of that name;
//   end of input quits.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "foundation/HelperFunctions.h"
#include "framework/ModuleStatus.h"
#include "framework/bus/MessageBusClient.h"

namespace {

std::mutex g_output;

void Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_output);
    std::cout << line << std::endl;
}

}  // namespace

int main() {
    using namespace Ostrand;
    std::unique_ptr<MessageBusClient> client = MessageBusClient::getInstance();
    if (!client) {
        Say("error no client");
        return 2;
    }
    MessageBusClient* bus = client.get();
    ModuleStatus status = bus->subscribe(u"test.ping", [bus](const std::shared_ptr<Message>& m) {
        return bus->publish(m->createReply(u"test.pong", u"peer", u"pong:" + m->getPayload()));
    });
    status |= bus->subscribe(u"test.block", [bus](const std::shared_ptr<Message>&) {
        std::shared_ptr<Reply> reply;
        const ModuleStatus sent =
            bus->request(Message::create(u"test.hold", u"peer", u"{}"), reply, 20000);
        const DWORD result = sent == MODULE_STATUS_SUCCESS ? reply->wait() : 100 + sent;
        Say("released " + std::to_string(result));
        return MODULE_STATUS_SUCCESS;
    });
    status |= bus->subscribe(u"test.report", [](const std::shared_ptr<Message>& m) {
        const MessageHeader& h = m->getHeader();
        char originator[25] = {};
        std::memcpy(originator, h.originatorAddress, sizeof h.originatorAddress);
        DWORD extra[3] = {};
        std::memcpy(extra, h.originatorExtra, sizeof extra);
        Say("report " + std::string(originator) + " " + std::to_string(extra[1]) + " " +
            std::to_string(h.sessionId));
        return MODULE_STATUS_SUCCESS;
    });
    if (status != MODULE_STATUS_SUCCESS) {
        Say("error subscribe");
        return 3;
    }
    Say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("publish ", 0) == 0) {
            const std::u16string name = helper::ToWString(line.substr(8));
            const ModuleStatus published = bus->publish(Message::create(name, u"peer", u"{}"));
            Say("published " + std::to_string(published));
        }
    }
    return 0;
}
