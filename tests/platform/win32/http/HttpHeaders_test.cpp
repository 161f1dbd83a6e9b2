/*
 * Checks three helpers of the HTTP layer. The first turns a request name into the target written
 * on the request line, escaping what may not appear there. The second merges a batch of headers
 * into an existing list under each add modifier and returns 0 or a WinHTTP error. The third parses
 * a raw response head into a header list and the raw text that queries return.
 */
#include "http/HttpHeaders.h"

#include <gtest/gtest.h>

#include "winhttp.h"

namespace {

using win32::http::ApplyHeaders;
using win32::http::BuildRequestTarget;
using win32::http::HeaderList;

// Cases: escapes already present pass through; a space and a non-ASCII character are
// percent-escaped, the latter as its UTF-8 bytes C3 A9. CR and LF are escaped so they cannot split
// the request line, and with escapePercent the % itself becomes %25. An empty name becomes "/" and
// a relative one gains a leading slash. With the third argument true, a space is refused with the
// invalid-URL error instead of being escaped.
TEST(RequestTargetTest, KeepsEscapesAndEscapesWhatCannotStandOnTheRequestLine) {
    const struct {
        const char16_t* name;
        bool escapePercent;
        const char* target;
    } cases[] = {
        {u"/a%2Fb?x=%26", false, "/a%2Fb?x=%26"},
        {u"/a b?c=\u00e9", false, "/a%20b?c=%C3%A9"},
        {u"/a\r\nX: y", false, "/a%0D%0AX:%20y"},
        {u"/a%2F", true, "/a%252F"},
        {u"", false, "/"},
        {u"relative", false, "/relative"},
    };
    for (const auto& c : cases) {
        auto target = BuildRequestTarget(c.name, c.escapePercent, false);
        ASSERT_TRUE(target.ok());
        EXPECT_EQ(target.value, c.target);
    }
    EXPECT_EQ(BuildRequestTarget(u"/a b", false, true).error,
              static_cast<DWORD>(ERROR_WINHTTP_INVALID_URL));
}

// Names match without regard to case. ADD_IF_NEW fails on an existing name. COALESCE_WITH_COMMA
// joins the values with ", ". REPLACE needs the name to exist, and with an empty value it removes
// the header. ADD keeps duplicate names as separate entries.
TEST(ApplyHeadersTest, ModifiersAddReplaceAndCoalesce) {
    HeaderList list{{"X-A", "1"}};
    EXPECT_EQ(ApplyHeaders(list, {{"x-a", "2"}}, WINHTTP_ADDREQ_FLAG_ADD_IF_NEW),
              static_cast<DWORD>(ERROR_WINHTTP_HEADER_ALREADY_EXISTS));
    EXPECT_EQ(ApplyHeaders(list, {{"X-A", "2"}}, WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA), 0u);
    EXPECT_EQ(list, (HeaderList{{"X-A", "1, 2"}}));
    EXPECT_EQ(ApplyHeaders(list, {{"X-A", "3"}}, WINHTTP_ADDREQ_FLAG_REPLACE), 0u);
    EXPECT_EQ(list, (HeaderList{{"X-A", "3"}}));
    EXPECT_EQ(ApplyHeaders(list, {{"X-B", "4"}}, WINHTTP_ADDREQ_FLAG_REPLACE),
              static_cast<DWORD>(ERROR_WINHTTP_HEADER_NOT_FOUND));
    EXPECT_EQ(ApplyHeaders(list, {{"X-A", ""}}, WINHTTP_ADDREQ_FLAG_REPLACE), 0u);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(ApplyHeaders(list, {{"X-C", "5"}, {"X-C", "6"}}, WINHTTP_ADDREQ_FLAG_ADD), 0u);
    EXPECT_EQ(list.size(), 2u);
}

}  // namespace

// A server cannot put a line break into a value the system reads (a bare CR, which the transfer
// does not split lines on, or a stray LF): every CR and LF inside a line is dropped.
TEST(ResponseHeadTest, NoValueOrRawTextCarriesABareLineBreak) {
    // A value loses the spaces around it, so "  v " becomes "v", while the raw text keeps the line
    // exactly as sent apart from the dropped CR.
    const win32::http::ResponseHead head = win32::http::ParseResponseHead(
        {"HTTP/1.1 200 OK\r\n", "X-Digest: ab\rX-Other: cd\r\n", "X-Plain:  v \r\n", "\r\n"});
    const HeaderList expected = {{"X-Digest", "abX-Other: cd"}, {"X-Plain", "v"}};
    EXPECT_EQ(expected, head.headers);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nX-Digest: abX-Other: cd\r\nX-Plain:  v \r\n\r\n", head.rawText);
}
