/*
 * Builds bus messages and reply messages. `create` checks that name, sender and payload fit the
 * header's 32-bit totalSize field before anything is constructed, swaps an empty sender for this
 * image's file name, and writes totalSize into the header copied from the template. `createReply`
 * reuses `create` and changes the new header only when this message asked for a reply. It flags
 * the new header as a reply, copies the originator fields into the addressee fields, and copies
 * the message id into inReplyToId. `message` is assigned only on the success path, so every early
 * return leaves the result empty.
 */
#include "framework/bus/Message.h"

#include <cstring>
#include <limits>

#include <zelmodule.h>

#include "diagnostics/ETWLogging.h"
#include "framework/Guard.h"

namespace Ostrand {

// Private, so every Message goes through `create`, which fills header_.totalSize after
// construction.
Message::Message(std::u16string name, std::u16string sender, std::u16string payload)
    : name_(std::move(name)),
      sender_(std::move(sender)),
      payload_(std::move(payload)),
      header_(makeMessageHeaderTemplate()) {}

std::optional<DWORD> Message::totalSizeFor(size_t nameLength, size_t senderLength,
                                           size_t payloadLength) {
    // The NUL terminators of name, sender and payload add two bytes each on top of the header.
    constexpr uint64_t kFixed = sizeof(MessageHeader) + 3 * sizeof(char16_t);
    // This is the largest total character count whose doubled value plus kFixed still fits a
    // DWORD: (4294967295 - 114) / 2 = 2147483590, and 2 × 2147483590 + 114 = 4294967294.
    constexpr uint64_t kLimit = (std::numeric_limits<DWORD>::max() - kFixed) / 2;
    // Each length is bounded on its own before the three are added.
    if (nameLength > kLimit || senderLength > kLimit || payloadLength > kLimit ||
        nameLength + senderLength + payloadLength > kLimit) {
        return std::nullopt;
    }
    // Example: lengths 4, 6 and 10 give 2 × 20 + 114 = 154 bytes.
    return static_cast<DWORD>(2 * (nameLength + senderLength + payloadLength) + kFixed);
}

// A path at MAX_PATH length or longer counts as a read that did not finish, so no sender is taken
// from it.
std::u16string Message::senderFromModulePath(const std::u16string& path) {
    // The path is read into a buffer of MAX_PATH characters; a longer one is not read whole.
    if (path.empty() || path.size() >= MAX_PATH) {
        return std::u16string();
    }
    // Both separators count: "C:\\x\\mod.dll" gives "mod.dll", a path with no separator comes back
    // whole, and a trailing separator gives an empty name.
    const size_t cut = path.find_last_of(u"/\\");
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

const std::u16string& Message::defaultSender() {
    // The module path is looked up once and cached for the life of the process.
    static const std::u16string sender = [] {
        // The address of a static object in this image makes the lookup name the image that holds
        // this code.
        static const char anchor = 0;
        return senderFromModulePath(win32::ModuleFileNameOfAddress(&anchor));
    }();
    return sender;
}

// Copies the payload once and delegates, so the size check and default sender stay in the rvalue
// overload.
std::shared_ptr<Message> Message::create(const std::u16string& name, const std::u16string& sender,
                                         const std::u16string& payload) {
    std::u16string copy = payload;
    return create(name, sender, std::move(copy));
}

std::shared_ptr<Message> Message::create(const std::u16string& name, const std::u16string& sender,
                                         std::u16string&& payload) {
    std::shared_ptr<Message> message;
    guardedCall(u"Ostrand::Message::create", [&]() -> ModuleStatus {
        // Binds a reference to either string; nothing is copied until the Message is constructed.
        const std::u16string& from = sender.empty() ? defaultSender() : sender;
        // The size uses the sender that will actually be stored, so a default sender is counted
        // too.
        const auto totalSize = totalSizeFor(name.size(), from.size(), payload.size());
        if (!totalSize) {
            ZEL_LOG(ETWLogging::LevelError, u"Ostrand::Message::create",
                    u"Message is too large for its header. Name: %ls", name);
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        // This is the only place the payload is moved, so a message rejected as too large leaves
        // the caller's payload intact.
        message.reset(new Message(name, from, std::move(payload)));
        message->header_.totalSize = *totalSize;
        return MODULE_STATUS_SUCCESS;
    });
    return message;
}

std::shared_ptr<Message> Message::createReply(const std::u16string& name,
                                              const std::u16string& sender,
                                              const std::u16string& payload) const {
    std::shared_ptr<Message> reply = create(name, sender, payload);
    // A failed `create` and a message that asked for no reply both return what `create` made,
    // without reply markings.
    if (!reply || !testFlag(header_, MESSAGE_FLAG_REPLY_REQUESTED)) {
        return reply;
    }
    MessageHeader& header = reply->header_;
    setFlag(header, MESSAGE_FLAG_REPLY);
    // The destination's size is used for both arrays, so the originator field is copied byte for
    // byte at the addressee field's width.
    std::memcpy(header.addresseeAddress, header_.originatorAddress,
                sizeof(header.addresseeAddress));
    std::memcpy(header.addresseeExtra, header_.originatorExtra, sizeof(header.addresseeExtra));
    header.inReplyToId = header_.messageId;
    return reply;
}

}  // namespace Ostrand
