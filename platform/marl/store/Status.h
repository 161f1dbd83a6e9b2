// Outcome of a data operation of the platform: an HRESULT and, on failure, the text the COM
// methods put into the thread's error object and the tool prints.
#pragma once

#include <string>
#include <utility>

#include <windows.h>

namespace marl {

struct Status {
    HRESULT hr = S_OK;
    std::string message;

    static Status Ok() { return {}; }
    static Status Fail(HRESULT hr, std::string message) { return {hr, std::move(message)}; }
    bool ok() const { return SUCCEEDED(hr); }
};

}  // namespace marl
