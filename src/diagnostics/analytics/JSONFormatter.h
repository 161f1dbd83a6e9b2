// Formats an event's properties as one flat JSON object of text members.
#pragma once

#include <string>

#include "diagnostics/analytics/PropertySet.h"

namespace Ostrand::Analytics {

class IFormatter {
public:
    virtual ~IFormatter() = default;
    // The text of the properties; false (and an empty text) for an empty set.
    virtual bool Format(const PropertySet& properties, std::u16string& out) = 0;
};

// {"name":"value",...} in the set's order. Escaping per UTF-16 unit: \b \t \n \f \r by letter;
// '"', '/' and '\' behind a backslash; other units below 32 and 127 to 159 as \u00XX (upper
// case); everything else as it is.
class CJSONFormatter : public IFormatter {
public:
    bool Format(const PropertySet& properties, std::u16string& out) override;
};

}  // namespace Ostrand::Analytics
