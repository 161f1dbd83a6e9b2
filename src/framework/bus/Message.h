// One bus message: name, sender and payload (UTF-16; payloads are JSON text by convention)
// and its 108-byte header. Messages are shared: handlers receive the sender's object.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <windows.h>

#include "framework/bus/MessageHeader.h"

namespace Ostrand {

class Message {
public:
    // A new message with a header from the template and its totalSize set, or an empty pointer
    // when it could not be made. An empty sender becomes the file name of the library (or
    // program) that holds this code.
    static std::shared_ptr<Message> create(const std::u16string& name, const std::u16string& sender,
                                           const std::u16string& payload);
    // The same, taking the payload over instead of copying it (a payload may be megabytes). The
    // payload is moved only when the message is made; otherwise it is left as it was.
    static std::shared_ptr<Message> create(const std::u16string& name, const std::u16string& sender,
                                           std::u16string&& payload);

    // A message that answers this one: when this message asks for a reply, the new one is
    // flagged as its reply and addressed to this message's originator.
    std::shared_ptr<Message> createReply(const std::u16string& name, const std::u16string& sender,
                                         const std::u16string& payload) const;

    virtual ~Message() = default;

    const std::u16string& getName() const { return name_; }
    const std::u16string& getSender() const { return sender_; }
    const std::u16string& getPayload() const { return payload_; }
    MessageHeader& getHeader() { return header_; }
    const MessageHeader& getHeader() const { return header_; }

    // 2 × (sum of the three lengths) + 114: the header and the three strings with their NULs,
    // in bytes. None when that does not fit the header's 32-bit field.
    static std::optional<DWORD> totalSizeFor(size_t nameLength, size_t senderLength,
                                             size_t payloadLength);

    // The file name that an empty sender becomes: the path of the image holding this code, cut
    // after its last '/' or '\'; empty when the path cannot be read completely.
    static const std::u16string& defaultSender();

    // The file-name part of a path (after its last '/' or '\'); empty when the path is longer
    // than the 259 characters a MAX_PATH buffer holds.
    static std::u16string senderFromModulePath(const std::u16string& path);

private:
    Message(std::u16string name, std::u16string sender, std::u16string payload);

    std::u16string name_;
    std::u16string sender_;
    std::u16string payload_;
    MessageHeader header_;
};

using MessagePtr = std::shared_ptr<Message>;

}  // namespace Ostrand
