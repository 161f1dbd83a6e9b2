// The router payload document of the retrieval module: an object whose "service_input" member
// holds the request's inputs as string members and whose "service_response" member holds the
// service's answer as JSON.
#pragma once

#include <string>
#include <vector>

#include "messaging/json/JsonText.h"

namespace Messaging {

class JSONFormatter {
public:
    static constexpr char16_t kServiceInput[] = u"service_input";
    static constexpr char16_t kServiceResponse[] = u"service_response";

    JSONFormatter();

    // Sets key = value inside "service_input" (made by the first call). A key set again is
    // removed first (the object's last member takes its place) and appended anew.
    void addServiceInput(const std::u16string& key, const std::u16string& value);
    // Appends the text's object as "service_response" (an existing member of that name is not
    // looked for); text that is not a JSON object within the parse's bounds is logged and leaves
    // the document unchanged. The answers follow "service_input" in the text, in call order.
    void addObject(const std::u16string& text);
    // The same for the service's answer in UTF-8, taken over (a message of megabytes is held
    // once, in UTF-8, and written straight into the text).
    void addObject(std::string text);

    // The document as compact text.
    std::u16string ToString() const;

private:
    template <typename Stream>
    bool Write(Stream& stream) const;

    // An answer as it came, written straight into the text: an answer of megabytes is held once
    // in UTF-8 beside the text, never as a document or a UTF-16 copy.
    struct Response {
        std::string text;
        size_t units;  // its length as written, counted when it was checked
    };
    std::vector<Response> responses_;
    Quillon::json::Document document_;
};

}  // namespace Messaging
