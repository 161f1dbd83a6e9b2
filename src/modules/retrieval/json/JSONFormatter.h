// The router payload document of the retrieval module: an object whose "service_input" member
// holds the request's inputs as string members and whose "service_response" member holds the
// service's answer as parsed JSON.
#pragma once

#include <list>
#include <string>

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
    // Appends the text's object as "service_response"; text that is not a JSON object is logged
    // and leaves the document unchanged.
    void addObject(const std::u16string& text);

    // The document as compact text.
    std::u16string ToString() const;
    const Quillon::json::Document& Document() const { return document_; }

private:
    // The texts added as objects, parsed in place: the document's strings point into them, so
    // a service answer of megabytes is held once, not copied into the document.
    std::list<std::u16string> texts_;
    Quillon::json::Document document_;
};

}  // namespace Messaging
