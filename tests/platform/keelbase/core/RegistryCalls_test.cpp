/*
 * Tests how the registry takes in a method call. KeepCall checks a call's path, member, argument
 * shape and size, and copies out the sender, the serial, the member and at most one string
 * argument. NewReturn and NewError build replies from that copy once the original message is gone.
 * WaitingCalls admits the calls waiting on a name under a bound per caller and a bound for the
 * name. DaemonTimeouts holds libdbus's timeouts for a connection, so that a pending call can end
 * with NoReply; that test runs against a bus daemon started for it.
 */
#include "core/RegistryCalls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/DBusOwners.h"
#include "core/Registry.h"
#include "support/BusDaemon.h"
#include "support/MachineRootFixture.h"
#include "support/RawBusConnection.h"

namespace tidewire::registry {
namespace {

// A user's call to the registry as the daemon hands it over: from :1.7, serial 42.
MessageRef Call(const char* member, const std::function<void(DBusMessage*)>& body = {},
                const char* path = kPath, const char* sender = ":1.7") {
    // The call is built as the daemon would deliver it, with the sender set by hand; a null sender
    // leaves the message without one, for the NoSender case.
    DBusMessage* call = dbus_message_new_method_call(kName, path, kInterface, member);
    if (sender != nullptr) {
        dbus_message_set_sender(call, sender);
    }
    // Serial 42 is what the reply checks later expect in reply_serial.
    dbus_message_set_serial(call, 42);
    // An empty body function leaves the call with no arguments.
    if (body) {
        body(call);
    }
    return MessageRef(call);
}

std::function<void(DBusMessage*)> Text(const std::string& text) {
    return [text](DBusMessage* call) {
        // libdbus copies the string into the message when appending, so the pointer only has to
        // live through this call.
        const char* data = text.c_str();
        dbus_message_append_args(call, DBUS_TYPE_STRING, &data, DBUS_TYPE_INVALID);
    };
}

std::function<void(DBusMessage*)> Bytes(size_t size) {
    return [size](DBusMessage* call) {
        // A byte array is passed as a pointer to the data pointer plus an int element count; 30 MB
        // fits in an int.
        const std::vector<char> bytes(size, 'x');
        const char* data = bytes.data();
        dbus_message_append_args(call, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data, int(size),
                                 DBUS_TYPE_INVALID);
    };
}

// Only the shapes the registry serves are kept, and of them only whom to answer and the one
// argument; a body another user made large is refused at once, whatever its shape.
TEST(KeepCallTest, KeepsTheServedShapesAloneAndRefusesWhatIsLarger) {
    // A name of exactly kMaxArgumentBytes is the longest that is kept; one byte more is TooLarge.
    const std::string longest(kMaxArgumentBytes, 'n');
    // takesArgument tells KeepCall whether the member takes one string. Any argument on a
    // registration, whatever its size, is NotServed. A look-up's wrong type, missing string or
    // extra string is NotServed too, as is any other path.
    const struct {
        const char* what;
        MessageRef call;
        bool takesArgument;
        CallShape shape;
    } cases[] = {
        {"a registration", Call(kRegister), false, CallShape::Kept},
        {"a look-up", Call(kLookup, Text(":1.9")), true, CallShape::Kept},
        {"a subscription's name at the bound", Call(kInterest, Text(longest)), true,
         CallShape::Kept},
        {"a subscription's name past the bound", Call(kInterest, Text(longest + "n")), true,
         CallShape::TooLarge},
        {"a 30 MB subscription's name", Call(kInterest, Text(std::string(30'000'000, 'n'))), true,
         CallShape::TooLarge},
        {"a registration carrying 30 MB", Call(kRegister, Bytes(30'000'000)), false,
         CallShape::NotServed},
        {"a registration carrying a name", Call(kRegister, Text("x")), false, CallShape::NotServed},
        {"a look-up without its name", Call(kLookup), true, CallShape::NotServed},
        {"a look-up of bytes", Call(kLookup, Bytes(8)), true, CallShape::NotServed},
        {"a look-up of two names",
         Call(kLookup,
              [](DBusMessage* call) {
                  // Two strings where one is expected is also NotServed.
                  const char* one = ":1.1";
                  dbus_message_append_args(call, DBUS_TYPE_STRING, &one, DBUS_TYPE_STRING, &one,
                                           DBUS_TYPE_INVALID);
              }),
         true, CallShape::NotServed},
        {"a registration at another path", Call(kRegister, {}, "/elsewhere"), false,
         CallShape::NotServed},
        {"a call without a sender", Call(kRegister, {}, kPath, nullptr), false,
         CallShape::NoSender},
    };
    for (const auto& c : cases) {
        // A null message would mean the call was never built, and the shape check would test
        // nothing.
        ASSERT_NE(c.call.message, nullptr) << c.what;
        KeptCall kept;
        // A fresh KeptCall for each case, so fields left by an earlier case cannot pass the
        // checks.
        EXPECT_EQ(KeepCall(c.call.message, c.takesArgument, kept), c.shape) << c.what;
        if (c.shape == CallShape::Kept) {
            EXPECT_EQ(kept.sender, ":1.7") << c.what;
            EXPECT_EQ(kept.serial, 42u) << c.what;
            EXPECT_EQ(kept.member, dbus_message_get_member(c.call.message)) << c.what;
            EXPECT_EQ(kept.hasArgument, c.takesArgument) << c.what;
            // Whatever the member, a kept argument never exceeds kMaxArgumentBytes, and a
            // registration keeps none.
            EXPECT_LE(kept.argument.size(), kMaxArgumentBytes) << c.what;
        }
    }
}

// The answers reach the caller as answers to its call, after the call itself is gone.
TEST(KeepCallTest, AnswersAKeptCallAfterItsMessageIsGone) {
    KeptCall kept;
    {
        // The call is released at the end of this block, so the checks below see only what
        // KeepCall copied.
        MessageRef call = Call(kLookup, Text(":1.9"));
        ASSERT_EQ(KeepCall(call.message, true, kept), CallShape::Kept);
    }
    EXPECT_EQ(kept.argument, ":1.9");
    // The reply goes to the kept sender, :1.7, with reply_serial set to the kept serial, 42.
    MessageRef answer(NewReturn(kept));
    ASSERT_NE(answer.message, nullptr);
    EXPECT_EQ(dbus_message_get_type(answer.message), DBUS_MESSAGE_TYPE_METHOD_RETURN);
    EXPECT_STREQ(dbus_message_get_destination(answer.message), ":1.7");
    EXPECT_EQ(dbus_message_get_reply_serial(answer.message), 42u);
    // The error carries its name and the text as its single string argument.
    MessageRef error(NewError(kept, kUnknown, "no record"));
    ASSERT_NE(error.message, nullptr);
    EXPECT_STREQ(dbus_message_get_error_name(error.message), kUnknown);
    EXPECT_EQ(dbus_message_get_reply_serial(error.message), 42u);
    const char* text = nullptr;
    ASSERT_TRUE(
        dbus_message_get_args(error.message, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID));
    EXPECT_STREQ(text, "no record");
}

// The calls waiting on a name: a connection's beyond its share and everyone's beyond the name's
// are refused, each refusal changing nothing; an answered call makes room again.
TEST(WaitingCallsTest, BoundsEachConnectionAndTheName) {
    using Admission = WaitingCalls::Admission;
    WaitingCalls waiting;
    // One caller's share is filled first.
    for (size_t i = 0; i < WaitingCalls::kMaxPerCaller; ++i) {
        ASSERT_EQ(waiting.Admit(":1.1"), Admission::Admitted);
    }
    const struct {
        const char* what;
        std::function<Admission()> step;
        Admission expected;
        size_t waitingAfter;
    } steps[] = {
        {"its share of one connection, one more", [&] { return waiting.Admit(":1.1"); },
         Admission::CallerFull, WaitingCalls::kMaxPerCaller},
        {"another connection meanwhile", [&] { return waiting.Admit(":1.2"); }, Admission::Admitted,
         WaitingCalls::kMaxPerCaller + 1},
        {"the first once one of its calls was answered",
         [&] {
             // Finished frees one of :1.1's places, so its next call is admitted and the total
             // stays at kMaxPerCaller + 1.
             waiting.Finished(":1.1");
             return waiting.Admit(":1.1");
         },
         Admission::Admitted, WaitingCalls::kMaxPerCaller + 1},
        {"an end of a call never counted changes nothing",
         [&] {
             // Finishing a caller with nothing waiting lowers no count, so :1.1 is still full.
             waiting.Finished(":1.99");
             return waiting.Admit(":1.1");
         },
         Admission::CallerFull, WaitingCalls::kMaxPerCaller + 1},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.step(), s.expected) << s.what;
        EXPECT_EQ(waiting.Waiting(), s.waitingAfter) << s.what;
    }
    // Many connections fill the name: then every connection, a new one too, is refused for now.
    for (size_t i = 0; waiting.Waiting() < WaitingCalls::kMaxWaiting; ++i) {
        // Fresh callers with one call each fill the name up to kMaxWaiting.
        ASSERT_EQ(waiting.Admit(":2." + std::to_string(i)), Admission::Admitted);
    }
    // A caller with no calls of its own is refused too, because the name's total is reached.
    EXPECT_EQ(waiting.Admit(":3.1"), Admission::NameFull);
    EXPECT_EQ(waiting.Waiting(), WaitingCalls::kMaxWaiting);
    // One finished call of any caller makes room for any other.
    waiting.Finished(":2.0");
    EXPECT_EQ(waiting.Admit(":3.1"), Admission::Admitted);
    // Every call ended: nothing is kept of any connection.
    waiting.Finished(":3.1");
    // :2.0 and :3.1 are already finished; the loop finishes :2.1 onward until only :1.1's
    // kMaxPerCaller calls and :1.2's one are left.
    for (size_t i = 1; waiting.Waiting() > WaitingCalls::kMaxPerCaller + 1; ++i) {
        waiting.Finished(":2." + std::to_string(i));
    }
    for (size_t i = 0; i < WaitingCalls::kMaxPerCaller; ++i) {
        waiting.Finished(":1.1");
    }
    waiting.Finished(":1.2");
    EXPECT_EQ(waiting.Waiting(), 0u);
    // Callers is zero, so a caller whose count reaches zero is no longer kept.
    EXPECT_EQ(waiting.Callers(), 0u);
}

// libdbus ends a call whose answer never comes only through a loop that keeps its timeouts: kept
// here, a call to a connection that never answers ends with NoReply once its timeout is handled,
// and nothing stays armed.
TEST(DaemonTimeoutsTest, ACallNeverAnsweredEndsWhenItsTimeoutIsHandled) {
    // The daemon runs under a machine root of its own and writes its address to bus/address there.
    zeltest::MachineRoot machine;
    zeltest::BusDaemon bus(TIDEWIRE_START_BUS, machine.path());
    ASSERT_TRUE(bus.started());
    std::ifstream in(machine.path() + "/bus/address");
    std::string address;
    std::getline(in, address);
    DBusConnection* caller = keelbasetest::JoinBusRaw(address);
    // silent joins the bus but never reads or answers, so the call to it gets no reply.
    DBusConnection* silent = keelbasetest::JoinBusRaw(address);
    ASSERT_NE(caller, nullptr);
    ASSERT_NE(silent, nullptr);
    DaemonTimeouts timeouts;
    // Keep is set up before the send, so the pending call's timeout is registered with it, and
    // Armed is 1 right after the send.
    ASSERT_TRUE(timeouts.Keep(caller));
    MessageRef call(dbus_message_new_method_call(dbus_bus_get_unique_name(silent), "/t",
                                                 "org.zel.Test", "Never"));
    DBusPendingCall* pending = nullptr;
    // A reply timeout of 100 ms; the pending call completes only once HandleDue fires it.
    ASSERT_TRUE(dbus_connection_send_with_reply(caller, call.message, &pending, 100));
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(timeouts.Armed(), 1u);
    EXPECT_NE(timeouts.Next(), DaemonTimeouts::Clock::time_point::max());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each turn reads and writes for up to 10 ms, dispatches all queued data, then fires any due
    // timeouts; the 20 s bound keeps a failure from hanging the test.
    while (!dbus_pending_call_get_completed(pending) && std::chrono::steady_clock::now() < until) {
        dbus_connection_read_write(caller, 10);
        while (dbus_connection_dispatch(caller) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        timeouts.HandleDue(DaemonTimeouts::Clock::now());
    }
    ASSERT_TRUE(dbus_pending_call_get_completed(pending));
    MessageRef reply(dbus_pending_call_steal_reply(pending));
    ASSERT_NE(reply.message, nullptr);
    EXPECT_STREQ(dbus_message_get_error_name(reply.message), DBUS_ERROR_NO_REPLY);
    // Completing the call removes its timeout, so nothing stays armed.
    EXPECT_EQ(timeouts.Armed(), 0u);
    // The pending call's own reference is released before the connections leave the bus.
    dbus_pending_call_unref(pending);
    keelbasetest::LeaveBusRaw(silent);
    keelbasetest::LeaveBusRaw(caller);
}

}  // namespace
}  // namespace tidewire::registry
