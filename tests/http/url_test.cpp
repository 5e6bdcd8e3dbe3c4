// The URL type, path-segment escaping and the response's header readers.

#include <gtest/gtest.h>

#include "plat/http.h"
#include "plat/url.h"

namespace plat::http {
namespace {

TEST(UrlTest, ParsesTheComponentsOfAnAbsoluteUrl) {
    auto url = Url::parse("https://app.quillon.example:8443/api/v2/devices?a=b&c=d#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), "app.quillon.example");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/api/v2/devices");
    EXPECT_EQ(url->query(), "a=b&c=d");
    EXPECT_EQ(url->fragment(), "top");
}

// With no path the parsed path is "/", while port, query and fragment stay empty optionals rather
// than zero or empty strings.
TEST(UrlTest, AUrlWithoutPathHasTheRootPathAndNoQueryOrFragment) {
    auto url = Url::parse("http://127.0.0.1");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), "/");
    EXPECT_FALSE(url->port());
    EXPECT_FALSE(url->query());
    EXPECT_FALSE(url->fragment());
}

class UrlRejectionTest : public ::testing::TestWithParam<const char*> {};

// Each text below must fail to parse: empty, no scheme, a blank or newline in the path, raw
// non-ASCII bytes, a blank in the host, and an empty scheme.
TEST_P(UrlRejectionTest, IsRefused) {
    EXPECT_FALSE(Url::parse(GetParam())) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Texts, UrlRejectionTest,
                         ::testing::Values("", "relative/path", "https://host/a b",
                                           "https://host/a\nb", "https://host/caf\xc3\xa9",
                                           "https://ho st/", "://missing-scheme"));

// One row per resolution case; `name` becomes the test's suffix through the name generator given
// to the instantiation.
struct ResolveCase {
    const char* name;
    const char* base;
    const char* reference;
    const char* expected;  // nullptr: refused
};

class UrlResolveTest : public ::testing::TestWithParam<ResolveCase> {};

// The base must parse first; a null `expected` means resolve() returns an empty optional,
// otherwise the result's string() is compared whole.
TEST_P(UrlResolveTest, ResolvesAfterRfc3986) {
    const auto& c = GetParam();
    auto base = Url::parse(c.base);
    ASSERT_TRUE(base);
    auto resolved = base->resolve(c.reference);
    if (c.expected == nullptr) {
        EXPECT_FALSE(resolved);
    } else {
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->string(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlResolveTest,
    ::testing::Values(
        ResolveCase{"RelativePath", "https://h/api/", "devices", "https://h/api/devices"},
        ResolveCase{"AbsolutePathDropsBasePath", "https://h/prefix/", "/api/", "https://h/api/"},
        ResolveCase{"QueryAndFragmentKept", "https://h/api/v2/", "devices?a=b#top",
                    "https://h/api/v2/devices?a=b#top"},
        ResolveCase{"DotSegmentsRemoved", "https://h/api/", "client/../../etc", "https://h/etc"},
        ResolveCase{"AbsoluteReferenceReplacesAll", "https://h/api/", "http://other/x",
                    "http://other/x"},
        ResolveCase{"BlankRefused", "https://h/api/", "a b", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct EscapeCase {
    const char* name;
    const char* segment;
    const char* expected;  // nullptr: refused
};

class EscapePathSegmentTest : public ::testing::TestWithParam<EscapeCase> {};

// Escaping keeps the segment from splitting or ending the path: "/" becomes %2F, "?" and "#"
// become %3F and %23, "%" itself becomes %25 so "50%" is not read as an escape, a blank becomes
// %20, and non-ASCII bytes are escaped one byte at a time in uppercase hex. Empty, "." and ".."
// are refused, since as segments they name nothing or would be removed as dot segments on
// resolution.
TEST_P(EscapePathSegmentTest, KeepsTheSegmentOneSegment) {
    const auto& c = GetParam();
    auto escaped = escapePathSegment(c.segment);
    if (c.expected == nullptr) {
        EXPECT_FALSE(escaped);
    } else {
        ASSERT_TRUE(escaped);
        EXPECT_EQ(*escaped, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EscapePathSegmentTest,
                         ::testing::Values(EscapeCase{"Unreserved", "aZ09-._~", "aZ09-._~"},
                                           EscapeCase{"Slash", "a/b", "a%2Fb"},
                                           EscapeCase{"QueryAndFragment", "a?b#c", "a%3Fb%23c"},
                                           EscapeCase{"PercentAndBlank", "50% off", "50%25%20off"},
                                           EscapeCase{"Utf8", "\xc3\xa9", "%C3%A9"},
                                           EscapeCase{"Empty", "", nullptr},
                                           EscapeCase{"Dot", ".", nullptr},
                                           EscapeCase{"DotDot", "..", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ContentTypeCase {
    const char* name;
    const char* contentType;  // nullptr: no header
    const char* mimeType;
    const char* charset;
};

class ContentTypeTest : public ::testing::TestWithParam<ContentTypeCase> {};

// The header key is stored as "content-TYPE" so every case also checks that the lookup ignores the
// key's case; a null contentType leaves the header out.
TEST_P(ContentTypeTest, GivesMimeTypeAndCharset) {
    const auto& c = GetParam();
    Response response;
    if (c.contentType != nullptr) {
        response.headers["content-TYPE"] = c.contentType;
    }
    auto mime = response.mimeType();
    auto charset = response.textEncodingName();
    EXPECT_EQ(mime, c.mimeType ? std::optional<std::string>(c.mimeType) : std::nullopt);
    EXPECT_EQ(charset, c.charset ? std::optional<std::string>(c.charset) : std::nullopt);
}

// The mime type is lowercased ("Text/Plain" gives "text/plain") but the charset keeps its case;
// the parameter name matches in any case, may follow other parameters, loses its quotes, and an
// empty value gives no charset.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentTypeTest,
    ::testing::Values(ContentTypeCase{"None", nullptr, nullptr, nullptr},
                      ContentTypeCase{"NoCharset", "application/json", "application/json", nullptr},
                      ContentTypeCase{"Charset", "text/html; charset=UTF-8", "text/html", "UTF-8"},
                      ContentTypeCase{"QuotedCharsetAfterOtherParameter",
                                      "Text/Plain; format=flowed; Charset=\"iso-8859-1\"",
                                      "text/plain", "iso-8859-1"},
                      ContentTypeCase{"EmptyCharset", "text/plain; charset=", "text/plain",
                                      nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// setValue takes the value first and the field name second; it replaces a key stored in another
// case instead of adding one, so the map keeps a single entry.
TEST(HeadersTest, LookupIgnoresCaseAndSetValueReplacesAnyCase) {
    Request request;
    request.headers["content-type"] = "text/plain";
    request.setValue("application/json", "Content-Type");
    EXPECT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.valueForHTTPHeaderField("CONTENT-TYPE"), "application/json");
    EXPECT_FALSE(request.valueForHTTPHeaderField("Accept"));
}

// Status, URL and headers survive toValue() and fromValue(); a Value holding only a string is not
// a response and gives an empty result.
TEST(ResponseValueTest, RoundTripsThroughAValue) {
    Response response;
    response.statusCode = 404;
    response.url = "https://127.0.0.1:1/x";
    response.headers["Content-Type"] = "application/json";
    auto back = Response::fromValue(response.toValue());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->statusCode, 404);
    EXPECT_EQ(back->url, response.url);
    EXPECT_EQ(back->headers, response.headers);
    EXPECT_FALSE(Response::fromValue(Value("not a response")));
}

}  // namespace
}  // namespace plat::http
