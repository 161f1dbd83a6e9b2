/*
 * Wraps the zel::text conversions in two modes. Strict ones refuse invalid input and fail with
 * ERROR_NO_UNICODE_TRANSLATION; lossy ones replace it and return the text directly.
 */
#include "base/text.h"

#include <zeltext.h>

namespace win32 {

using zel::text::Invalid;

Result<std::string> Utf16ToUtf8(std::u16string_view text) {
    auto out = zel::text::ToUtf8(text, Invalid::Refuse);
    return out ? Result<std::string>::Ok(std::move(*out))
               : Result<std::string>::Fail(ERROR_NO_UNICODE_TRANSLATION);
}

Result<std::u16string> Utf8ToUtf16(std::string_view text) {
    auto out = zel::text::ToUtf16(text, Invalid::Refuse);
    return out ? Result<std::u16string>::Ok(std::move(*out))
               : Result<std::u16string>::Fail(ERROR_NO_UNICODE_TRANSLATION);
}

// Replace mode is expected to yield a result, which is dereferenced without a check.
std::string Utf16ToUtf8Lossy(std::u16string_view text) {
    return *zel::text::ToUtf8(text, Invalid::Replace);
}

std::u16string Utf8ToUtf16Lossy(std::string_view text) {
    return *zel::text::ToUtf16(text, Invalid::Replace);
}

}  // namespace win32
