// The guard of the programs' entries (the runner's and the state host's): nothing escapes them,
// and what would have is reported as the messaging code reports every exception.
#pragma once

#include <windows.h>
#include <zelguard.h>

#include "diagnostics/exception/QnException.h"

// Runs a program entry's body and answers its exit code. An escaping exception is reported
// through LogException as error "12000008" ("Unexpected exception: <what>", or "Unexpected
// exception" for one that is not a std::exception) and gives `failure`.
template <typename Body>
int GuardedEntry(LPCWSTR file, LPCWSTR function, int line, int failure, Body&& body) noexcept {
    return zel::GuardWith([&]() -> int { return body(); },
                          [&](zel::Escape escape, const char* what) {
                              if (escape == zel::Escape::Unknown) {
                                  LogException(file, function, line, u"12000008", u"Error",
                                               u"Unexpected exception");
                              } else {
                                  LogException(file, function, line, u"12000008", u"Error",
                                               u"Unexpected exception: %hs", what);
                              }
                              return failure;
                          });
}
