/*
 * Checks the URL splitter on sample URL text. The Crack helper gives it a caller-owned buffer of
 * fixed capacity for each component. On success it copies out exactly the lengths the call
 * reports, and it records the last error either way. The tests cover scheme, host, port and path
 * splits with default ports; user info with and without decoding; rejected URLs and their error
 * codes; a host one character too long for its buffer; and the mode where null pointers with
 * non-zero lengths come back pointing into the given text.
 */
#include <gtest/gtest.h>

#include <string>

#include "errhandlingapi.h"
#include "winhttp.h"

namespace {

// The strings and numbers are filled only when the call succeeds. After a failure they stay empty
// or zero, and only ok and error mean anything.
struct Cracked {
    BOOL ok = FALSE;
    DWORD error = 0;
    std::u16string scheme, host, user, password, path, extra;
    INTERNET_SCHEME schemeNumber = 0;
    INTERNET_PORT port = 0;
};

// Each capacity counts characters including room for a terminating zero. With the default host
// capacity of 257, a 256-character host fits and a 257-character one fails, as
// TooSmallABufferGives122 checks. The URL length comes from size(), so the text need not be read
// up to a zero.
Cracked Crack(const std::u16string& url, DWORD flags = 0, DWORD hostBuffer = 257) {
    Cracked c;
    char16_t scheme[33], host[1024], user[129], password[129], path[2049], extra[2049];
    // Value-initialised, so every field not set below starts at zero, nScheme and nPort included.
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszScheme = scheme;
    parts.dwSchemeLength = 33;
    parts.lpszHostName = host;
    parts.dwHostNameLength = hostBuffer;
    parts.lpszUserName = user;
    parts.dwUserNameLength = 129;
    parts.lpszPassword = password;
    parts.dwPasswordLength = 129;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 2049;
    parts.lpszExtraInfo = extra;
    parts.dwExtraInfoLength = 2049;
    c.ok = WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), flags, &parts);
    // Read right after the call, before any other call can replace the last error. The tests look
    // at it only when ok is false.
    c.error = GetLastError();
    if (c.ok) {
        // On success each length field holds the component's length in characters without the
        // terminating zero, so assign copies exactly the component.
        c.scheme.assign(scheme, parts.dwSchemeLength);
        c.host.assign(host, parts.dwHostNameLength);
        c.user.assign(user, parts.dwUserNameLength);
        c.password.assign(password, parts.dwPasswordLength);
        c.path.assign(path, parts.dwUrlPathLength);
        c.extra.assign(extra, parts.dwExtraInfoLength);
        c.schemeNumber = parts.nScheme;
        c.port = parts.nPort;
    }
    return c;
}

// Cases: a query with its fragment stays together in extra; no path gives an empty path and extra;
// an upper-case scheme is accepted, and a bare fragment lands in extra after the path "/"; a
// bracketed IPv6 host keeps its brackets; a query right after the host gives an empty path. Ports
// not in the URL take the scheme's default, 80 or 443.
TEST(WinHttpCrackUrlTest, SplitsHttpAndHttpsUrls) {
    const struct {
        const char16_t* url;
        const char16_t* host;
        INTERNET_PORT port;
        INTERNET_SCHEME scheme;
        const char16_t* path;
        const char16_t* extra;
    } cases[] = {
        {u"https://h.example/a/b?q=1#frag", u"h.example", 443, INTERNET_SCHEME_HTTPS, u"/a/b",
         u"?q=1#frag"},
        {u"http://h:8080", u"h", 8080, INTERNET_SCHEME_HTTP, u"", u""},
        {u"HTTP://h/#only", u"h", 80, INTERNET_SCHEME_HTTP, u"/", u"#only"},
        {u"https://[::1]:8443/x", u"[::1]", 8443, INTERNET_SCHEME_HTTPS, u"/x", u""},
        {u"https://h?q", u"h", 443, INTERNET_SCHEME_HTTPS, u"", u"?q"},
    };
    for (const auto& c : cases) {
        Cracked r = Crack(c.url);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.schemeNumber, c.scheme);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.extra, c.extra);
    }
}

TEST(WinHttpCrackUrlTest, UserInfoAndDecoding) {
    // With ICU_DECODE, %40 becomes @ in the password, %2F becomes / in the path and %26 becomes &
    // in the query. The same URL without flags keeps %2F.
    Cracked r = Crack(u"https://me:p%40ss@h/a%2Fb?x=%26", ICU_DECODE);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.user, u"me");
    EXPECT_EQ(r.password, u"p@ss");
    EXPECT_EQ(r.path, u"/a/b");
    EXPECT_EQ(r.extra, u"?x=&");
    Cracked raw = Crack(u"https://me:p%40ss@h/a%2Fb?x=%26");
    EXPECT_EQ(raw.path, u"/a%2Fb");
    // ICU_REJECT_USERPWD makes any URL that carries a user name and password fail.
    EXPECT_FALSE(Crack(u"https://me:pw@h/", ICU_REJECT_USERPWD).ok);
}

// Cases: an unsupported scheme or none at all gives the unrecognised-scheme error. A single slash
// after the scheme, an empty host, a port above 65535, a non-digit in the port and a space in the
// host each give the invalid-URL error.
TEST(WinHttpCrackUrlTest, RefusesBadUrls) {
    const struct {
        const char16_t* url;
        DWORD error;
    } cases[] = {
        {u"ftp://h/", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {u"no scheme", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {u"https:/h/", ERROR_WINHTTP_INVALID_URL},
        {u"https:///path", ERROR_WINHTTP_INVALID_URL},
        {u"https://h:65536/", ERROR_WINHTTP_INVALID_URL},
        {u"https://h:8o/", ERROR_WINHTTP_INVALID_URL},
        {u"https://a b/", ERROR_WINHTTP_INVALID_URL},
    };
    for (const auto& c : cases) {
        Cracked r = Crack(c.url);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(WinHttpCrackUrlTest, TooSmallABufferGives122) {
    const std::u16string host(256, u'h');
    EXPECT_TRUE(Crack(u"https://" + host + u"/").ok);
    Cracked r = Crack(u"https://" + host + u"h/");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// Every pointer is null and only the host and path lengths are non-zero. The call then sets those
// two pointers into the URL itself instead of copying, and the components with zero length stay
// null. A URL length of 0 means the text is read up to its terminating zero.
TEST(WinHttpCrackUrlTest, PointerModeReturnsPartsOfTheGivenText) {
    const std::u16string url = u"https://h.example:444/p?q";
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = 1;
    parts.dwUrlPathLength = 1;
    ASSERT_TRUE(WinHttpCrackUrl(url.c_str(), 0, 0, &parts));
    EXPECT_EQ(std::u16string(parts.lpszHostName, parts.dwHostNameLength), u"h.example");
    EXPECT_EQ(parts.lpszHostName, url.c_str() + 8);
    EXPECT_EQ(std::u16string(parts.lpszUrlPath, parts.dwUrlPathLength), u"/p");
    EXPECT_EQ(parts.nPort, 444);
    EXPECT_EQ(parts.lpszExtraInfo, nullptr);  // not asked for

    // A struct size that does not match URL_COMPONENTS makes the call fail with the
    // invalid-parameter error.
    parts.dwStructSize = 10;
    EXPECT_FALSE(WinHttpCrackUrl(url.c_str(), 0, 0, &parts));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
