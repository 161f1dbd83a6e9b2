// Helpers for the forked peer processes of the module manager's integration tests.
#pragma once

#include <string>

#include "support/BusTestSupport.h"
#include "TestModuleSupport.h"

namespace brantocktest {

// In a peer: waits for "go", then opens a handle with the bus library bound in the peer. 0
// when the handle is open; else the peer's exit code (2: no "go", 3: no handle).
inline int JoinOnGo(keelbasetest::Pipe& go, const keelbasetest::Library& lib, TidewireHandle& bus) {
    if (go.Read() != "go") {
        return 2;
    }
    bus = nullptr;
    return lib.table() != nullptr && lib->open(&bus) == 0 ? 0 : 3;
}

// In a peer: after "go", asks the test module's echo handler once and writes the reply to answer
// as "<status>|<name>|<payload>" ("no reply" without one); after "unload", publishes the message
// that makes the module ask to be unloaded. The peer's exit code: 0, JoinOnGo's codes, 4 (no
// "unload"), 5 (the publish failed).
inline int EchoThenAskForUnload(keelbasetest::Pipe& go, keelbasetest::Pipe& answer) {
    keelbasetest::Library lib;
    TidewireHandle bus = nullptr;
    if (const int failed = JoinOnGo(go, lib, bus)) {
        return failed;
    }
    keelbasetest::Recorder replies;
    TidewireMessageHeader header = keelbasetest::Template();
    const uint32_t sent = lib->request(bus, 1, &replies, &keelbasetest::Recorder::OnReply, &header,
                                       u"brantock.test.echo", u"peer", u"ping", 10000);
    if (sent != 0 || !replies.WaitFor(1)) {
        answer.Write("no reply");
    } else {
        const keelbasetest::Received reply = replies.Items()[0];
        answer.Write(std::to_string(reply.status) + "|" + Narrow(reply.name) + "|" +
                     Narrow(reply.payload));
    }
    if (go.Read() != "unload") {
        return 4;
    }
    header = keelbasetest::Template();
    const uint32_t published = lib->publish(bus, &header, u"brantock.test.unload", u"peer", u"");
    lib->close(bus);
    return published == 0 ? 0 : 5;
}

}  // namespace brantocktest
