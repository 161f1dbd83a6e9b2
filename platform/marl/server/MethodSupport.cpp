/*
 * Converts between BSTRs and UTF-8 and turns a method's Status into the HRESULT it returns.
 * FromBstr is lossy and never fails, while FromBstrStrict and ToBstr report a failed conversion as
 * a Status. Complete publishes a failed status's message as the thread's error object before
 * returning its code.
 */
#include "MethodSupport.h"

#include "base/text.h"

namespace marl {

std::string FromBstr(BSTR text) {
    if (text == nullptr) {
        return {};
    }
    // SysStringLen gives the length in UTF-16 units, so embedded null characters are kept instead
    // of ending the text.
    return win32::Utf16ToUtf8Lossy(std::u16string_view(text, SysStringLen(text)));
}

Status FromBstrStrict(BSTR text, std::string& out) {
    const win32::Result<std::string> converted =
        win32::Utf16ToUtf8(std::u16string_view(text, text != nullptr ? SysStringLen(text) : 0));
    if (!converted.ok()) {
        return Status::Fail(E_INVALIDARG, "The text holds an unpaired surrogate");
    }
    out = converted.value;
    return Status::Ok();
}

Status ToBstr(const std::string& text, BSTR* out) {
    const win32::Result<std::u16string> wide = win32::Utf8ToUtf16(text);
    if (!wide.ok()) {
        return Status::Fail(E_FAIL, "The stored text is not valid UTF-8");
    }
    *out = SysAllocStringLen(wide.value.data(), static_cast<UINT>(wide.value.size()));
    // *out is assigned before the check, so it holds null when the allocation fails.
    if (*out == nullptr) {
        return Status::Fail(E_OUTOFMEMORY, "Out of memory");
    }
    return Status::Ok();
}

HRESULT Complete(const Status& status, REFIID iid) {
    // A successful status returns its HRESULT unchanged and sets no error object.
    if (status.ok()) {
        return status.hr;
    }
    ICreateErrorInfo* create = nullptr;
    // When no error info can be created, the failure code is still returned, only without an error
    // object.
    if (SUCCEEDED(CreateErrorInfo(&create))) {
        win32::Result<std::u16string> text = win32::Utf8ToUtf16(status.message);
        // A message that is not valid UTF-8 is replaced by a fixed description.
        std::u16string description = text.ok() ? text.value : u"The call failed";
        std::u16string source = u"Marl";
        create->SetGUID(iid);
        create->SetSource(source.data());
        create->SetDescription(description.data());
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
            SetErrorInfo(0, info);
            info->Release();
        }
        create->Release();
    }
    return status.hr;
}

HRESULT NotImplemented(REFIID iid) {
    return Complete(Status::Fail(E_NOTIMPL, "This method is not implemented"), iid);
}

}  // namespace marl
