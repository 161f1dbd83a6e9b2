// What every method of the platform's COM objects shares: text conversion at the BSTR
// boundary, the thread's error object on failure and the guard that keeps exceptions inside.
#pragma once

#include <string>

#include <windows.h>
#include <oleauto.h>
#include <zelguard.h>

#include "Status.h"

namespace marl {

// The text of an input BSTR as UTF-8 (a null BSTR is empty); an unpaired surrogate becomes
// U+FFFD.
std::string FromBstr(BSTR text);
// As FromBstr for text that is stored: an unpaired surrogate is refused (E_INVALIDARG).
Status FromBstrStrict(BSTR text, std::string& out);

// Stores a new BSTR with the UTF-8 text in *out; E_OUTOFMEMORY or E_FAIL (text that is not
// UTF-8) otherwise.
Status ToBstr(const std::string& text, BSTR* out);

// Answers the status's HRESULT; a failure first leaves an error object with its message (and
// the interface's id) on the calling thread.
HRESULT Complete(const Status& status, REFIID iid);

// Runs a method body under the machine's HRESULT guard: an escaping exception becomes
// E_OUTOFMEMORY or E_UNEXPECTED, with an error object as for any failure.
template <typename Body>
HRESULT RunMethod(REFIID iid, Body&& body) noexcept {
    return zel::GuardWith(
        [&] { return Complete(body(), iid); },
        [&](zel::Escape escape, const char*) {
            return Complete(Status::Fail(zel::EscapeHresult(escape),
                                         escape == zel::Escape::OutOfMemory ? "Out of memory"
                                                                            : "Unexpected failure"),
                            iid);
        });
}

// E_POINTER status for a missing out parameter, else success after clearing *out.
template <typename T>
Status CheckOut(T** out) {
    if (out == nullptr) {
        return Status::Fail(E_POINTER, "The out parameter is null");
    }
    *out = nullptr;
    return Status::Ok();
}

// The answer of a slot this platform does not implement.
HRESULT NotImplemented(REFIID iid);

}  // namespace marl
