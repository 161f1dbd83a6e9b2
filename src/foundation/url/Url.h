// URLs taken apart: the text, its canonical form and its parts (scheme, host, user, password,
// path, extra information = query and fragment, port). CUrlObj<WinHttpUrlParser> splits with
// WinHttpCrackUrl. The parts are kept exactly as they stand in the URL: escapes such as "%2F" or
// "%26" are not decoded, so a path or query rebuilt from the parts means what the URL meant.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace Ambertide {

namespace CUrlImpl {

class CUrlBase {
public:
    explicit CUrlBase(std::u16string url) : m_url(std::move(url)) {}
    virtual ~CUrlBase() = default;

    // Splits the stored URL into its parts; true when it was split.
    virtual bool Parse() = 0;

    const std::u16string& GetUrl() const { return m_url; }
    const std::u16string& GetCanonicalUrl() const { return m_canonicalUrl; }
    const std::u16string& GetSchemeName() const { return m_schemeName; }
    DWORD GetScheme() const { return m_scheme; }
    const std::u16string& GetHostName() const { return m_hostName; }
    const std::u16string& GetUserName() const { return m_userName; }
    const std::u16string& GetPassword() const { return m_password; }
    DWORD GetPortNumber() const { return m_port; }
    const std::u16string& GetUrlPath() const { return m_urlPath; }
    const std::u16string& GetExtraInfo() const { return m_extraInfo; }

protected:
    std::u16string m_canonicalUrl;
    std::u16string m_url;
    DWORD m_port = 0;
    DWORD m_scheme = 0;  // INTERNET_SCHEME: 1 http, 2 https
    std::u16string m_schemeName;
    std::u16string m_hostName;
    std::u16string m_userName;
    std::u16string m_password;
    std::u16string m_urlPath;
    std::u16string m_extraInfo;
};

// Selects the WinHTTP splitter for CUrlObj.
struct WinHttpUrlParser {};

// The canonical form of a URL: the scheme in lower case, back-slashes as slashes (except in a
// file URL), "." and ".." path segments resolved, blanks, controls, non-ASCII characters (as
// UTF-8) and the characters " < > { } | ^ ` written as "%XX"; a '%' stays as it is. False when
// the result would be longer than maxLength characters.
bool CanonicalizeUrl(std::u16string_view url, std::u16string& canonical, size_t maxLength);

}  // namespace CUrlImpl

template <typename Parser>
class CUrlObj;

template <>
class CUrlObj<CUrlImpl::WinHttpUrlParser> : public CUrlImpl::CUrlBase {
public:
    using CUrlBase::CUrlBase;
    bool Parse() override;
};

}  // namespace Ambertide
