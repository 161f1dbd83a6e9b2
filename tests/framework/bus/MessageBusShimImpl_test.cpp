/*
 * Checks MessageBusShimImpl, which holds a bus handle and a function table and maps each publish,
 * request and subscribe call onto the matching table entry. It passes the message's name, sender,
 * payload and raw header through unchanged. Replies and incoming messages come back through two
 * static trampolines that take a context pointer (a ReplyTarget or a HandlerSlot), rebuild a
 * Message and call the target. They turn any exception, empty target or null context into a
 * status, so none of these reaches the bus. The fixture's shim sits on a FakeMessageBus whose
 * recorded calls show which entry ran with which arguments, and an optional third constructor
 * argument supplies a subscribe-from-user export.
 */
#include "framework/bus/MessageBusShimImpl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "framework/ModuleException.h"
#include "framework/testing/FakeMessageBus.h"

namespace {

using namespace Ostrand;
using Ostrand::testing::FakeMessageBus;

class MessageBusShimImplTest : public ::testing::Test {
protected:
    FakeMessageBus bus;
    // Built before each test body, so calls() holds only what the body does; destroying the shim
    // records a ReleaseReplyCallback.
    std::unique_ptr<MessageBusShimImpl> shim =
        std::make_unique<MessageBusShimImpl>(bus.handle(), bus.functions());
};

TEST_F(MessageBusShimImplTest, RefusesNullHandleOrTable) {
    ETWLogging::testing::LogCapture log;
    // Each case nulls exactly one constructor argument and names the exception text and the log
    // line it must produce.
    const struct {
        MessageBusHandle handle;
        const MessageBusFunctions* table;
        const char* what;
        std::u16string logged;
    } cases[] = {
        {nullptr, bus.functions(), "Invalid message bus handle",
         u"Invalid message bus handle. Throwing ModuleException."},
        {bus.handle(), nullptr, "Invalid message bus functions object",
         u"Invalid message bus functions object. Throwing ModuleException."},
    };
    for (const auto& c : cases) {
        try {
            MessageBusShimImpl bad(c.handle, c.table);
            ADD_FAILURE() << "no exception for " << c.what;
        } catch (const ModuleException& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
        EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.logged));
    }
}

TEST_F(MessageBusShimImplTest, EmptyMessageIsRefusedWithoutCallingTheBus) {
    // A null message is refused before any table entry runs, for both publish variants and for
    // request.
    EXPECT_EQ(shim->publish(nullptr, false), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(shim->publish(nullptr, true), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(shim->request(nullptr, 1, nullptr, 10, false), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(bus.calls().empty());
}

TEST_F(MessageBusShimImplTest, PublishVariantsPassTheSameArgumentsToTheirEntries) {
    auto message = Message::create(u"zel.message.show", u"HOBRIN", u"{\"id\":1}");
    // A non-default id shows that the header is passed through byte for byte rather than rebuilt.
    message->getHeader().messageId = 99;
    // The queued status goes only to the next publish, so the first call returns NO_SUBSCRIBERS
    // and the second gets the default SUCCESS; the shim returns the bus's status as it is.
    bus.queuePublishStatus(MODULE_STATUS_NO_SUBSCRIBERS);
    EXPECT_EQ(shim->publish(message, false), MODULE_STATUS_NO_SUBSCRIBERS);
    EXPECT_EQ(shim->publish(message, true), MODULE_STATUS_SUCCESS);
    const auto calls = bus.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].entry, FakeMessageBus::Publish);
    EXPECT_EQ(calls[1].entry, FakeMessageBus::PublishAsActiveSession);
    for (const auto& c : calls) {
        EXPECT_EQ(c.handle, bus.handle());
        EXPECT_EQ(c.name, u"zel.message.show");
        EXPECT_EQ(c.sender, u"HOBRIN");
        EXPECT_EQ(c.payload, u"{\"id\":1}");
        ASSERT_TRUE(c.header);
        // The header pointer recorded by the fake must hold the same bytes as the message's own
        // header.
        EXPECT_EQ(std::memcmp(&*c.header, &message->getHeader(), sizeof(MessageHeader)), 0);
    }
}

TEST_F(MessageBusShimImplTest, RequestVariantsPassIndexContextCallbackAndTimeout) {
    auto message = Message::create(u"q", u"s", u"p");
    ReplyTarget target;
    // The bool picks the entry: false goes to Request and true to RequestAsActiveSession, the same
    // way publish chooses.
    EXPECT_EQ(shim->request(message, 17, &target, 30000, false), MODULE_STATUS_SUCCESS);
    bus.queueRequestStatus(MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(shim->request(message, 18, &target, 5, true), MODULE_STATUS_UNSUCCESSFUL);
    const auto calls = bus.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].entry, FakeMessageBus::Request);
    EXPECT_EQ(calls[0].replyIndex, 17u);
    // The reply context is the caller's ReplyTarget pointer, and the callback is replyTrampoline,
    // which later calls that target.
    EXPECT_EQ(calls[0].context, &target);
    EXPECT_EQ(calls[0].replyCallback, &MessageBusShimImpl::replyTrampoline);
    EXPECT_EQ(calls[0].timeout, 30000u);
    EXPECT_EQ(calls[1].entry, FakeMessageBus::RequestAsActiveSession);
    EXPECT_EQ(calls[1].replyIndex, 18u);
    EXPECT_EQ(calls[1].timeout, 5u);
}

TEST_F(MessageBusShimImplTest, SubscriptionsPassContextCallbackAndText) {
    HandlerSlot slot(nullptr);
    // A nonzero id means the subscription was taken; the slot pointer becomes the context later
    // handed to messageTrampoline.
    EXPECT_NE(shim->subscribe(u"a.b", &slot), 0u);
    EXPECT_NE(shim->subscribeFilter(u"a\\..*", &slot), 0u);
    const auto calls = bus.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].entry, FakeMessageBus::Subscribe);
    EXPECT_EQ(calls[1].entry, FakeMessageBus::SubscribeFilter);
    // The filter text travels in the same name field that a plain subscription uses for its name.
    EXPECT_EQ(calls[1].name, u"a\\..*");
    for (const auto& c : calls) {
        EXPECT_EQ(c.context, &slot);
        EXPECT_EQ(c.messageCallback, &MessageBusShimImpl::messageTrampoline);
    }
}

// The bus library's subscription from a user's new connections, as the fake export saw it.
struct FromUserCall {
    // Written by FakeSubscribeFromUser; status is the only field the fake keeps between calls, so
    // a test presets it to make the next call fail.
    MessageBusHandle handle = nullptr;
    void* context = nullptr;
    MessageBusMessageCallback callback = nullptr;
    std::u16string name;
    DWORD uid = 0;
    DWORD status = MODULE_STATUS_SUCCESS;
} fromUserCall;

DWORD FakeSubscribeFromUser(MessageBusHandle handle, void* context,
                            MessageBusMessageCallback callback, LPCWSTR name, DWORD uid,
                            DWORD* id) {
    // Keeps the preset status while replacing every recorded argument with this call's values.
    fromUserCall = {handle, context, callback, name, uid, fromUserCall.status};
    *id = fromUserCall.status == MODULE_STATUS_SUCCESS ? 31 : 0;
    return fromUserCall.status;
}

// With the library's export the subscription from a user goes there (its refusal is id 0);
// without it, it is an ordinary subscription by name (the client filters by uid).
TEST_F(MessageBusShimImplTest, ASubscriptionFromAUserUsesTheLibrarysExportWhenItHasOne) {
    HandlerSlot slot(nullptr);
    MessageBusShimImpl withExport(bus.handle(), bus.functions(), &FakeSubscribeFromUser);
    // Reset so that a status left over from an earlier test cannot make this call fail.
    fromUserCall = {};
    EXPECT_EQ(withExport.subscribeFromUser(u"a.b", 1001, &slot), 31u);
    EXPECT_EQ(fromUserCall.handle, bus.handle());
    EXPECT_EQ(fromUserCall.context, &slot);
    EXPECT_EQ(fromUserCall.callback, &MessageBusShimImpl::messageTrampoline);
    EXPECT_EQ(fromUserCall.name, u"a.b");
    EXPECT_EQ(fromUserCall.uid, 1001u);
    fromUserCall.status = MODULE_STATUS_UNSUCCESSFUL;
    // A refusal by the export reaches the caller as id 0, not as an exception.
    EXPECT_EQ(withExport.subscribeFromUser(u"a.b", 1001, &slot), 0u);
    // Cleared again so the failing status in the global does not leak into other tests.
    fromUserCall = {};
    // While the export is supplied, the bus's own Subscribe entry is never used.
    EXPECT_TRUE(bus.callsTo(FakeMessageBus::Subscribe).empty());

    // The fixture's shim has no export, so the same call becomes an ordinary Subscribe by name.
    EXPECT_NE(shim->subscribeFromUser(u"a.b", 1001, &slot), 0u);
    const auto calls = bus.callsTo(FakeMessageBus::Subscribe);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, u"a.b");
}

TEST_F(MessageBusShimImplTest, DestructionReleasesTheReplyCallbackAndKeepsTheHandleOpen) {
    // Destruction releases the reply callback only; closing the handle is left to whoever opened
    // it, as MessageBusLib's teardown does.
    shim.reset();
    const auto calls = bus.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, FakeMessageBus::ReleaseReplyCallback);
    EXPECT_EQ(calls[0].replyCallback, &MessageBusShimImpl::replyTrampoline);
    EXPECT_TRUE(bus.callsTo(FakeMessageBus::Close).empty());
}

TEST(MessageTrampolineTest, PassesTheMessageAndTheHandlerStatus) {
    std::shared_ptr<Message> seen;
    // The handler's own status, here PARTIAL_SUCCESS, must come back as the trampoline's result.
    auto slot = std::make_shared<HandlerSlot>([&](const std::shared_ptr<Message>& m) {
        seen = m;
        return MODULE_STATUS_PARTIAL_SUCCESS;
    });
    MessageHeader header = makeMessageHeaderTemplate();
    header.messageId = 1234;
    header.sessionId = 5;
    // The context argument is the HandlerSlot pointer that was given at subscription time.
    EXPECT_EQ(MessageBusShimImpl::messageTrampoline(slot.get(), &header, u"n", u"s", u"p"),
              MODULE_STATUS_PARTIAL_SUCCESS);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->getName(), u"n");
    EXPECT_EQ(seen->getSender(), u"s");
    EXPECT_EQ(seen->getPayload(), u"p");
    EXPECT_EQ(std::memcmp(&seen->getHeader(), &header, sizeof(header)), 0);
}

TEST(MessageTrampolineTest, NullHeaderGivesTheDefaultHeader) {
    std::shared_ptr<Message> seen;
    auto slot = std::make_shared<HandlerSlot>([&](const std::shared_ptr<Message>& m) {
        seen = m;
        return MODULE_STATUS_SUCCESS;
    });
    // A null header is replaced by makeMessageHeaderTemplate's header rather than left zeroed.
    EXPECT_EQ(MessageBusShimImpl::messageTrampoline(slot.get(), nullptr, u"n", u"s", u""), 0u);
    ASSERT_TRUE(seen);
    const MessageHeader expected = makeMessageHeaderTemplate();
    EXPECT_EQ(std::memcmp(&seen->getHeader(), &expected, sizeof(expected)), 0);
}

TEST(MessageTrampolineTest, NoExceptionReachesTheBus) {
    ETWLogging::testing::LogCapture log;
    auto throwing = std::make_shared<HandlerSlot>(
        [](const std::shared_ptr<Message>&) -> ModuleStatus { throw std::runtime_error("boom"); });
    auto throwingOther = std::make_shared<HandlerSlot>(
        [](const std::shared_ptr<Message>&) -> ModuleStatus { throw 42; });
    auto empty = std::make_shared<HandlerSlot>(nullptr);
    // Four contexts are tried: a handler throwing a std::exception, one throwing an int, an empty
    // slot and a null pointer, and each must give UNKNOWN_EXCEPTION.
    for (HandlerSlot* slot :
         {throwing.get(), throwingOther.get(), empty.get(), static_cast<HandlerSlot*>(nullptr)}) {
        EXPECT_EQ(MessageBusShimImpl::messageTrampoline(slot, nullptr, u"n", u"s", u""),
                  MODULE_STATUS_UNKNOWN_EXCEPTION);
    }
    // Only the std::exception case has text to log, and its what() string must appear in the error
    // log.
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"boom"));
}

TEST(ReplyTrampolineTest, PassesIndexMessageAndStatus) {
    ULONGLONG index = 0;
    std::shared_ptr<Message> seen;
    DWORD seenStatus = 1;
    ReplyTarget target = [&](ULONGLONG i, const std::shared_ptr<Message>& m, DWORD s) {
        index = i, seen = m, seenStatus = s;
        return MODULE_STATUS_NOT_FOUND;
    };
    MessageHeader header = makeMessageHeaderTemplate();
    header.inReplyToId = 8;
    // The arguments are the context, reply index, header, name, sender, payload and the request's
    // status; the target's return value becomes the trampoline's result.
    EXPECT_EQ(MessageBusShimImpl::replyTrampoline(&target, 7, &header, u"r", u"s", u"p", 0),
              MODULE_STATUS_NOT_FOUND);
    EXPECT_EQ(index, 7u);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->getName(), u"r");
    // The unary plus makes a copy of the field's value, and that copy is what gets compared.
    EXPECT_EQ(+(seen->getHeader().inReplyToId), 8u);

    // A failed request: no message, and the strings are not read.
    EXPECT_EQ(MessageBusShimImpl::replyTrampoline(&target, 9, nullptr, nullptr, nullptr, nullptr,
                                                  MODULE_STATUS_TIMEOUT),
              MODULE_STATUS_NOT_FOUND);
    EXPECT_EQ(index, 9u);
    EXPECT_FALSE(seen);
    EXPECT_EQ(seenStatus, MODULE_STATUS_TIMEOUT);
}

TEST(ReplyTrampolineTest, NullContextAndThrowingTarget) {
    // A null context counts as a bad parameter, unlike a target that throws or is empty, which
    // both give UNKNOWN_EXCEPTION.
    EXPECT_EQ(MessageBusShimImpl::replyTrampoline(nullptr, 1, nullptr, u"r", u"s", u"", 0),
              MODULE_STATUS_INVALID_PARAMETER);
    ReplyTarget throwing = [](ULONGLONG, const std::shared_ptr<Message>&, DWORD) -> ModuleStatus {
        throw std::runtime_error("reply");
    };
    EXPECT_EQ(MessageBusShimImpl::replyTrampoline(&throwing, 1, nullptr, u"r", u"s", u"", 0),
              MODULE_STATUS_UNKNOWN_EXCEPTION);
    ReplyTarget empty;
    EXPECT_EQ(MessageBusShimImpl::replyTrampoline(&empty, 1, nullptr, u"r", u"s", u"", 0),
              MODULE_STATUS_UNKNOWN_EXCEPTION);
}

}  // namespace
