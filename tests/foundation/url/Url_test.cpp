/*
 * Exercises the URL object built on the WinHTTP splitter: Parse splits the text into scheme, host,
 * port, scheme number, path and extra part, which the getters then read back. A failed Parse
 * leaves port 0, scheme 0 and an empty host. CanonicalizeUrl is also tested directly, with its
 * length limit, and Parse refuses a URL over that limit as well.
 */
#include "foundation/url/Url.h"

#include <gtest/gtest.h>

namespace {

using Url = Ambertide::CUrlObj<Ambertide::CUrlImpl::WinHttpUrlParser>;

// http is numbered 1 and https 2 whatever their case. A missing port takes the scheme's default,
// and the extra part keeps the leading ? and any fragment.
TEST(UrlTest, SplitsAUrlIntoItsParts) {
    const struct {
        const char16_t* url;
        const char16_t* scheme;
        const char16_t* host;
        DWORD port;
        DWORD schemeNumber;
        const char16_t* path;
        const char16_t* extra;
    } cases[] = {
        {u"https://messages.zel.test/zel/v3/", u"https", u"messages.zel.test", 443, 2, u"/zel/v3/",
         u""},
        {u"http://host:8080/a?b=1#f", u"http", u"host", 8080, 1, u"/a", u"?b=1#f"},
        {u"HTTPS://Host", u"HTTPS", u"Host", 443, 2, u"", u""},
        {u"https://h/messages/from-event?event_code=a,b&client_id=c", u"https", u"h", 443, 2,
         u"/messages/from-event", u"?event_code=a,b&client_id=c"},
    };
    for (const auto& c : cases) {
        Url url(c.url);
        ASSERT_TRUE(url.Parse());
        EXPECT_EQ(url.GetSchemeName(), c.scheme);
        EXPECT_EQ(url.GetHostName(), c.host);
        EXPECT_EQ(url.GetPortNumber(), c.port);
        EXPECT_EQ(url.GetScheme(), c.schemeNumber);
        EXPECT_EQ(url.GetUrlPath(), c.path);
        EXPECT_EQ(url.GetExtraInfo(), c.extra);
    }
}

TEST(UrlTest, BlanksAroundTheUrlAreTrimmedFromTheStoredText) {
    // Spaces, tabs and line ends on both sides are removed from the text GetUrl returns.
    Url url(u" \t https://h/p?q=1 \r\n");
    ASSERT_TRUE(url.Parse());
    EXPECT_EQ(url.GetUrl(), u"https://h/p?q=1");
    EXPECT_EQ(url.GetExtraInfo(), u"?q=1");
}

TEST(UrlTest, EscapedDelimitersStayEscapedInThePathAndQuery) {
    // Parse unescapes nothing, so %2F, %3F, %26 and the others stay as written in both parts.
    Url url(u"https://h/a%2Fb%3Fc?x=%26y%3D1%23&z=%2F");
    ASSERT_TRUE(url.Parse());
    EXPECT_EQ(url.GetUrlPath(), u"/a%2Fb%3Fc");
    EXPECT_EQ(url.GetExtraInfo(), u"?x=%26y%3D1%23&z=%2F");
    // Put back together, the request means what the URL meant.
    EXPECT_EQ(url.GetUrlPath() + url.GetExtraInfo(), u"/a%2Fb%3Fc?x=%26y%3D1%23&z=%2F");
}

TEST(UrlTest, RefusesWhatCannotBeSplit) {
    const char16_t* refused[] = {
        u"file://server/a b",  // a file URL with a blank is refused before anything else
        u"file:///etc/hosts",  // WinHTTP splits http and https only
        u"ftp://h/",          u"https://", u"https://h:99999/", u"not a url",
    };
    for (const char16_t* text : refused) {
        Url url(text);
        EXPECT_FALSE(url.Parse());
        EXPECT_EQ(url.GetPortNumber(), 0u);
        EXPECT_EQ(url.GetScheme(), 0u);
        EXPECT_TRUE(url.GetHostName().empty());
    }
}

TEST(UrlTest, AFileUrlWithABlankIsRefusedBeforeCanonicalisation) {
    Url withBlank(u"file://server/a b");
    EXPECT_FALSE(withBlank.Parse());
    EXPECT_TRUE(withBlank.GetCanonicalUrl().empty());
    Url without(u"file://server/a");
    EXPECT_FALSE(without.Parse());  // handed to the splitter, which knows no file scheme
    // Without the blank, the canonical text is kept even though the split then fails.
    EXPECT_EQ(without.GetCanonicalUrl(), u"file://server/a");
}

TEST(UrlTest, HostNamesLongerThan256CharactersAreRefused) {
    // 256 characters is the longest host Parse accepts.
    Url fits(u"https://" + std::u16string(256, u'h') + u"/");
    EXPECT_TRUE(fits.Parse());
    Url tooLong(u"https://" + std::u16string(257, u'h') + u"/");
    EXPECT_FALSE(tooLong.Parse());
}

// The scheme is lowered but the host keeps its case. Dot segments are resolved and backslashes
// become slashes. A space and angle brackets are escaped, an existing %41 is kept, and é becomes
// its UTF-8 bytes.
TEST(UrlTest, CanonicalFormLowersTheSchemeResolvesDotsAndEscapes) {
    const struct {
        const char16_t* url;
        const char16_t* canonical;
    } cases[] = {
        {u"HTTPS://Host/a/./b/../c d", u"https://Host/a/c%20d"},
        {u"http://h\\x\\y", u"http://h/x/y"},
        {u"http://h/%41<b>", u"http://h/%41%3Cb%3E"},
        {u"http://h/\u00e9", u"http://h/%C3%A9"},
        {u"http://h/a/..", u"http://h/"},
    };
    for (const auto& c : cases) {
        std::u16string canonical;
        ASSERT_TRUE(Ambertide::CUrlImpl::CanonicalizeUrl(c.url, canonical, 2048));
        EXPECT_EQ(canonical, c.canonical);
    }
    std::u16string canonical;
    EXPECT_FALSE(Ambertide::CUrlImpl::CanonicalizeUrl(u"http://h/" + std::u16string(2040, u'a'),
                                                      canonical, 2048));
    Url tooLong(u"http://h/" + std::u16string(2040, u'a'));
    EXPECT_FALSE(tooLong.Parse());
}

}  // namespace
