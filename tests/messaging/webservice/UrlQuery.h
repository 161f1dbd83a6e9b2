// Test helper: a request URL taken apart the way the message web service reads it, so tests
// compare the route and the decoded parameters (as a multiset) rather than one order of them.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "foundation/HelperFunctions.h"
#include "webservice/simulator/WebServiceSimulator.h"

namespace webservicetest {

struct UrlQuery {
    std::string path;  // up to the first '?'
    std::multiset<std::pair<std::string, std::string>> parameters;
};

inline UrlQuery ParseUrlQuery(const std::string& target) {
    return {target.substr(0, target.find('?')), sim::webservice::ParseQuery(target)};
}

inline UrlQuery ParseUrlQuery(const std::u16string& target) {
    return ParseUrlQuery(helper::ToUTF8(target));
}

}  // namespace webservicetest
